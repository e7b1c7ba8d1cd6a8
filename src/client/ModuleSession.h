// The security module as a host uses it: created by ProgID through the registry, given the terminal
// the host chose (a PC/SC reader through the banking component, or a virtual card image in the
// simulated terminal; none: the module fetches the banking component's terminal itself). Every
// failed call throws HostError with the module's error information.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "ComApartment.h"
#include "base/SecureString.h"

namespace zev::client {

struct TerminalChoice {
  std::string reader;            // a PC/SC reader through the banking component
  std::string cardImage;         // a virtual card image in the simulated terminal
  std::string trace;             // the terminal's "Trace" file; empty: none
  std::string imageWait;         // seconds to wait for another program's hold on the image; empty: default
  bool keypadConsole = false;    // the simulated reader's keypad is the controlling terminal
  bool releaseCardAtEnd = false; // EjectICC when the session ends, so other programs get the card
};

class ModuleSession {
public:
  explicit ModuleSession(const TerminalChoice& choice);
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;
  ~ModuleSession();

  // The raw HRESULTs, for a host that tells a refused contact slot from a refused PIN.
  HRESULT TryAuthenticate(std::string_view contact, const crypto::SecureString& pin);
  HRESULT TryAuthenticateUI(std::string_view contact);
  // false: the card refused the PIN (or the keypad entry) without an error.
  bool Authenticate(std::string_view contact, const crypto::SecureString& pin);
  enum class Keypad { LoggedIn, NotOffered, Refused };
  // Login on the reader's keypad when the module's setting asks for it and the reader has one;
  // NotOffered gives the terminal back to the module for a typed PIN.
  Keypad AuthenticateOnKeypad(std::string_view contact);
  // A failed authentication drops the terminal; the same one (holding the same card) goes back.
  void ReattachTerminal();

  // get_Parameter; nullopt for a null answer.
  std::optional<std::string> Parameter(std::string_view name);
  std::string ParameterText(std::string_view name) { return Parameter(name).value_or(""); }
  void SetParameter(std::string_view name, const std::string& value);
  std::optional<std::string> KeyAttribute(LONG keyId, LONG attributeId);

  // The key IDs go to the module unchanged: it decides which key an operation may use.
  std::string SignMessageDigest(LONG keyId, const std::string& hexDigest);
  bool VerifySignature(LONG keyId, const std::string& hexDigest, const std::string& hexSignature);
  // Session keys in the clear only ever sit in wiped buffers.
  std::string EncryptSessionKey(LONG keyId, const crypto::SecureString& hexSessionKey);
  crypto::SecureString DecryptSessionKey(LONG keyId, const std::string& hexCryptogram);
  // certificate nullopt: no certificate BSTR at all (the interface's default).
  void ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus,
                       LONG certificateType = 0, const std::optional<std::string>& hexCertificate = {});
  void GeneratePrivateKey(LONG keyId);
  // newPin null: the PIN change on the reader's keypad. false: cancelled there.
  bool ChangePin(const crypto::SecureString* newPin);

private:
  void SetTerminalParameter(const char16_t* name, const std::string& value);
  void OpenTerminal(const TerminalChoice& choice);

  ComApartment apartment_;
  bool releaseCardAtEnd_;
  ComPtr<IZEVSecurity4> module_;
  ComPtr<IZEVCardTerminal> terminal_; // only when the host chose one
};

} // namespace zev::client
