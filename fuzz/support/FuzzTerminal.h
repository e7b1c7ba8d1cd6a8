// A card terminal whose every answer comes from the fuzzer's input: each ExecuteCommand, SecureVerify
// and ExecuteReaderCommand takes one answer (see FuzzAnswer.h); an exhausted input answers 6F00, so
// every loop over card answers ends. The optional interfaces are always offered; HasPinPad and the
// state come from the flags the target passes in.
#pragma once

#include <string>
#include <vector>

#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

#include "FuzzInput.h"

namespace zev::fuzz {

class FuzzTerminal final : public IZEVCardTerminalControl {
public:
  static ComPtr<FuzzTerminal> Create(FuzzInput& input, bool hasPinPad, ZEVCardTerminalStates state);

  FuzzTerminal(const FuzzTerminal&) = delete;
  FuzzTerminal& operator=(const FuzzTerminal&) = delete;

  // Every hex command the module sent, for targets that check what left the module.
  const std::vector<std::string>& Commands() const { return commands_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR* psID) override;
  HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR sName, BSTR* psValue) override;
  HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR sName, BSTR sValue) override;
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* pState) override;
  HRESULT STDMETHODCALLTYPE OpenCT() override;
  HRESULT STDMETHODCALLTYPE CloseCT() override;
  HRESULT STDMETHODCALLTYPE RequestICC() override;
  HRESULT STDMETHODCALLTYPE EjectICC() override;
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) override;

  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                         LONG* pnSW) override;
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) override;
  HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) override;
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) override;

private:
  FuzzTerminal(FuzzInput& input, bool hasPinPad, ZEVCardTerminalStates state)
      : input_(input), hasPinPad_(hasPinPad), state_(state) {}
  ~FuzzTerminal() = default;

  // How the response chunk goes out: as hex, byte by byte as it is, or in pairs as UTF-16 units.
  enum class ResponseForm { Hex, Raw, Wide };

  // The status word of the next answer, or a failed HRESULT (with error information) in *failure;
  // *form tells how the response chunk goes out.
  LONG NextStatusWord(HRESULT* failure, ResponseForm* form);

  FuzzInput& input_;
  bool hasPinPad_;
  ZEVCardTerminalStates state_;
  ULONG refCount_ = 1;
  std::vector<std::string> commands_;
};

} // namespace zev::fuzz
