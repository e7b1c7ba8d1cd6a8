// A terminal in front of another that writes every answer in the fuzz terminal's encoding, so a
// session against a virtual card becomes a seed that replays the same answers.
#pragma once

#include <string>

#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

namespace zev::fuzz {

// Only the calls defined out of line can add to the recording; identity, parameters, state, open,
// close, request and eject go straight to the wrapped terminal and leave no trace in it. The
// answers gather in one string in the order the calls are made, and a replay depends on that
// order, so each session gets a recorder of its own. The wrapped terminal's results reach the
// caller unchanged through the forwarding methods.
class RecordingTerminal final : public IZEVCardTerminalControl {
public:
  static ComPtr<RecordingTerminal> Create(IZEVCardTerminal& inner);

  RecordingTerminal(const RecordingTerminal&) = delete;
  RecordingTerminal& operator=(const RecordingTerminal&) = delete;

  // A reference to the live buffer: further calls can still extend it, and it dies with the
  // object, so use or copy it before the last reference goes.
  const std::string& Recorded() const { return recorded_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refCount_; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR* psID) override {
    return inner_->get_CardTerminalID(psID);
  }
  HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR sName, BSTR* psValue) override {
    return inner_->get_CardTerminalParameter(sName, psValue);
  }
  HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR sName, BSTR sValue) override {
    return inner_->put_CardTerminalParameter(sName, sValue);
  }
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* pState) override {
    return inner_->get_State(pState);
  }
  HRESULT STDMETHODCALLTYPE OpenCT() override { return inner_->OpenCT(); }
  HRESULT STDMETHODCALLTYPE CloseCT() override { return inner_->CloseCT(); }
  HRESULT STDMETHODCALLTYPE RequestICC() override { return inner_->RequestICC(); }
  HRESULT STDMETHODCALLTYPE EjectICC() override { return inner_->EjectICC(); }
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) override;

  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                         LONG* pnSW) override;
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) override;
  HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) override;
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) override;

private:
  // Private like the destructor, so outside code can neither put a recorder on the stack nor
  // delete it directly.
  explicit RecordingTerminal(IZEVCardTerminal& inner) : inner_(&inner) {}
  ~RecordingTerminal() = default;

  void RecordStatus(HRESULT hr, LONG sw);

  ComPtr<IZEVCardTerminal> inner_;
  // Starts at one for the reference the creator holds.
  ULONG refCount_ = 1;
  std::string recorded_;
};

} // namespace zev::fuzz
