// A terminal in front of the simulated one that counts the card commands the module sends
// (ExecuteCommand calls), so a test knows every N at which it can inject a fault.
#pragma once

#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

#include "terminals/sim/SimulatedTerminal.h"

namespace zev::test {

class CountingTerminal final : public IZEVCardTerminalControl {
public:
  static ComPtr<CountingTerminal> Create(sim::SimulatedTerminal& inner);

  CountingTerminal(const CountingTerminal&) = delete;
  CountingTerminal& operator=(const CountingTerminal&) = delete;

  // Runs from construction and is never reset, so a caller takes the difference of two readings: 9
  // before and 14 after mean 5 commands.
  unsigned Commands() const { return commands_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  // A plain increment, not an interlocked one, so the object has to stay on one thread.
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
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) override {
    // Counted before forwarding, so a command that fails takes a number too.
    ++commands_;
    return inner_->ExecuteCommand(sHexCommand, psHexResponse, pnSW);
  }
  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                         LONG* pnSW) override {
    // Not counted: a PIN entered at the keypad goes this way, and commands_ stands for
    // ExecuteCommand calls alone.
    return inner_->SecureVerify(sHexCommandTemplate, n1, n2, n3, pnSW);
  }
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) override { return inner_->HasPinPad(pf); }
  HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) override {
    return inner_->Prepare(nFlags, pnResult);
  }
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) override {
    return inner_->ExecuteReaderCommand(sHexCommand, pnSW);
  }

private:
  explicit CountingTerminal(sim::SimulatedTerminal& inner) : inner_(&inner) {}
  // Private, so that outside code can end the object only through Release.
  ~CountingTerminal() = default;

  ComPtr<sim::SimulatedTerminal> inner_;
  // Starts at 1 for the pointer that Create attaches; a further AddRef there would keep the object
  // alive for good.
  ULONG refCount_ = 1;
  unsigned commands_ = 0;
};

} // namespace zev::test
