// A card terminal on a PC/SC reader (pcsc-lite). The banking component hands it out; hosts and
// tests may also create it in C++ over a PcscApi of their own.
//
// States: zevCTClosed -> OpenCT (a PC/SC context, the reader chosen) -> zevCTOpen -> RequestICC (a
// card connected exclusively, T=1 or T=0) -> zevCTICCReady. EjectICC powers the card off and
// disconnects; CloseCT resets it and releases the context. A card removed or gone mute under a
// command brings the terminal back to zevCTOpen (the next RequestICC connects afresh); a stopped
// pcscd brings it back to zevCTClosed.
//
// The reader: the one named by the parameter "CardReader" (the banking component sets it from its
// setting), else the first reader that holds a card, else the first reader. Without a name,
// RequestICC waits for a card in any reader and takes the first that gets one.
//
// Parameters (exact names):
//   "CardReader"    the reader name; empty: chosen as above. get: the reader in use, else the name.
//   "CardWaitTime"  seconds RequestICC and Prepare wait for a card (0..3600, default 20).
//   "Trace"         path of a file the APDU trace is appended to; empty stops it.
// Unknown names fail with E_INVALIDARG.
//
// Keypad: through PC/SC part 10 (FEATURE_VERIFY_PIN_DIRECT, or _START and _FINISH;
// FEATURE_MODIFY_PIN_DIRECT), see KeypadRequest.h for what SecureVerify's numbers and the bytes of
// a reader command mean. The reader's answers 6400 (time-out) and 6401 (cancelled) become
// kZevPinEntryTimeout and kZevPinEntryCancelled; 61xx after a keypad entry is resolved with GET
// RESPONSE, any other status word is the card's.
//
// ExecuteCommand resolves 61xx (GET RESPONSE) and 6Cxx (the command again with Le = xx).
//
// Failures come with error information (source "Sorvent.ZEVBanking.1", German description):
// PC/SC codes as HRESULT (see PcscFailure.cpp); terminal closed or card not requested
// E_UNEXPECTED; no keypad E_NOTIMPL; malformed hex or command E_INVALIDARG; a card answer of
// fewer than two bytes E_FAIL.
#pragma once

#include <memory>
#include <string>

#include <zev/ComObject.h>
#include <zev/ComPtr.h>
#include <zev/ServerLock.h>
#include <zev/zevterminal.h>

#include "base/OleString.h"
#include "base/SecureString.h"
#include "terminals/common/ApduTrace.h"
#include "terminals/common/CardTerminalObject.h"
#include "terminals/pcsc/PcscApi.h"
#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::siblings {
class KeypadRequest;
}

namespace zev::banking {

// The server lock is the first base: it goes last, after every member.
class PcscTerminal final : private ServerLockHolder, public siblings::CardTerminalObject<PcscTerminal> {
public:
  // The in-process server whose code the terminal runs stays locked while the terminal lives, so
  // that it is not unloaded under it; a host that links the terminal itself passes none.
  static ComPtr<PcscTerminal> Create(std::shared_ptr<PcscApi> api, ServerLock* server = nullptr);

  void SetTrace(std::ostream* out) { trace_.SetStream(out); }
  // As the parameter "CardReader".
  void SetConfiguredReader(const std::string& reader);

  // IZEVCardTerminal
  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR* psID) override;
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* pState) override;
  HRESULT STDMETHODCALLTYPE OpenCT() override;
  HRESULT STDMETHODCALLTYPE CloseCT() override;
  HRESULT STDMETHODCALLTYPE RequestICC() override;
  HRESULT STDMETHODCALLTYPE EjectICC() override;

  // IZEVCardTerminalPinPad
  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                         LONG* pnSW) override;
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) override;

  // IZEVCardTerminalPrepare
  HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) override;

  // IZEVCardTerminalControl
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) override;

private:
  friend class siblings::CardTerminalObject<PcscTerminal>;
  static constexpr const OLECHAR* kSource = OLESTR("Sorvent.ZEVBanking.1");

  PcscTerminal(std::shared_ptr<PcscApi> api, ServerLock* server);
  ~PcscTerminal() override;

  void RequireOpen() const;
  void RequireCardReady() const;
  // Throws the failure of code; first drops the card (and the context) when code says they are gone.
  [[noreturn]] void Fail(std::uint32_t code);
  void DropCard(std::uint32_t disposition) noexcept;
  void DropContext() noexcept;
  std::vector<std::string> Readers();
  std::string ChooseReader();
  // Waits up to the wait time for a card in the named reader, or in any reader without a name;
  // returns the reader holding it, or "" after the time-out (kCancelled: also "").
  std::string WaitForCard(std::uint32_t& outcome);
  void Connect(const std::string& reader);
  crypto::SecureBytes Transmit(const crypto::SecureBytes& command);
  crypto::SecureBytes Exchange(const crypto::SecureBytes& command);
  crypto::SecureBytes CardCommand(const crypto::SecureBytes& command);
  // One keypad entry on the reader; returns the final status word or a keypad outcome.
  LONG EnterOnKeypad(const siblings::KeypadRequest& request);
  std::vector<std::uint8_t> Control(std::uint32_t code, const std::vector<std::uint8_t>& in);
  // The keypad features of the reader: asked once per reader, through the card's connection or,
  // before a card is requested, through a direct one to the reader.
  const ReaderFeatures& Features();
  OleString ReaderText() const;
  void SetParameter(OleStringView name, OleStringView value);
  OleString Parameter(OleStringView name) const;

  std::shared_ptr<PcscApi> api_;
  PcscContext context_ = 0;
  PcscHandle card_ = 0;
  std::uint32_t protocol_ = 0;
  std::string configuredReader_;
  std::string reader_;
  unsigned waitSeconds_ = 20;
  ReaderFeatures features_;
  std::string featuresReader_;
  siblings::ApduTrace trace_;
};

} // namespace zev::banking
