// The security module as a home-banking host uses it: created by ProgID through the registry, given
// the terminal the command line chose, authenticated with a PIN from the PinReader. Every failed
// call throws HostError with the module's error information.
#pragma once

#include <optional>
#include <string>

#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "PinReader.h"

namespace zev::tools {

struct SessionOptions {
  std::string reader;    // a PC/SC reader through the banking component
  std::string cardImage; // a virtual card image in the simulated terminal
  std::string contact;   // security media ID; empty: the card's default contact
  bool keypad = false;   // PIN on the reader's keypad (AuthenticateUI)
  bool pinStdin = false;
  std::string trace;     // the terminal's "Trace" file; empty: none
  std::string imageWait; // seconds the terminal waits for another holder of cardImage; empty: its default
};

class SecuritySession {
public:
  explicit SecuritySession(const SessionOptions& options);

  // Asks for the PIN (unless the keypad takes it) and authenticates; a refused PIN is a HostError.
  void Authenticate();
  void AuthenticateWith(const crypto::SecureString& pin);

  // get_Parameter; nullopt for a null answer.
  std::optional<std::string> Parameter(const char* name);
  std::string ParameterText(const char* name) { return Parameter(name).value_or(""); }
  void SetParameter(const std::string& name, const std::string& value);
  std::optional<std::string> KeyAttribute(LONG keyId, LONG attributeId);

  std::string SignMessageDigest(const std::string& hexDigest);
  bool VerifySignature(const std::string& hexDigest, const std::string& hexSignature);
  std::string EncryptSessionKey(const std::string& hexSessionKey);
  std::string DecryptSessionKey(const std::string& hexCryptogram);
  void ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus,
                       LONG certificateType, const std::string& hexCertificate);
  // Software PIN change to newPin (authenticated first). Keypad (options.keypad): the reader asks
  // for both PINs.
  void ChangePinOnReader();
  void ChangePinTo(const crypto::SecureString& newPin);

  const PinReader& Pins() const { return pins_; }
  bool Keypad() const { return options_.keypad; }
  IZEVCardTerminal* Terminal() const { return terminal_.Get(); }

private:
  ComPtr<IZEVCardTerminal> CreateTerminal(const char16_t* progId, const std::string& what);
  void AttachTerminal();
  // --contact beyond the card's slots is a usage error naming them: after an authentication that
  // accepted it, or one whose refusal of the slot leaves the card's default contact to ask.
  void CheckContactInRange(HRESULT result, const crypto::SecureString& pin);

  SessionOptions options_;
  PinReader pins_;
  ComPtr<IZEVSecurity4> module_;
  ComPtr<IZEVCardTerminal> terminal_;
};

} // namespace zev::tools
