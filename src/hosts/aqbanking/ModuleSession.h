// The security module as the crypt token uses it: created by ProgID through the registry, on the
// reader the token names (through the banking component) or on the terminal the module fetches
// itself. Every failed call throws ModuleError with the module's error information.
#pragma once

#include <optional>
#include <string>

#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "ComApartment.h"
#include "base/SecureString.h"

namespace zev::hosts::aqbanking {

class ModuleSession {
public:
  // readerName empty: the module takes the banking component's terminal at the first login.
  explicit ModuleSession(const std::string& readerName);
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;
  // Releases the card for other programs (EjectICC), then the module.
  ~ModuleSession();

  enum class Keypad { LoggedIn, NotOffered, Refused };
  // Login on the reader's keypad when the module's setting asks for it and the reader has one.
  Keypad AuthenticateOnKeypad(const std::string& contact);
  // false: the card refused the PIN without an error.
  bool Authenticate(const std::string& contact, const crypto::SecureString& pin);

  std::optional<std::string> Parameter(const char* name);
  void SetParameter(const char* name, const std::string& value);
  std::optional<std::string> KeyAttribute(LONG keyId, LONG attributeId);

  // The key IDs go to the module unchanged: it decides which key an operation may use.
  std::string SignMessageDigest(LONG keyId, const std::string& hexDigest);
  bool VerifySignature(LONG keyId, const std::string& hexDigest, const std::string& hexSignature);
  // Session keys in the clear only ever sit in wiped buffers.
  std::string EncryptSessionKey(LONG keyId, const crypto::SecureString& hexSessionKey);
  crypto::SecureString DecryptSessionKey(LONG keyId, const std::string& hexCryptogram);
  void ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus);
  void GeneratePrivateKey(LONG keyId);
  // newPin null: the PIN change on the reader's keypad. false: cancelled there.
  bool ChangePin(const crypto::SecureString* newPin);

private:
  void HandTerminalToModule();

  tools::ComApartment apartment_;
  ComPtr<IZEVSecurity4> module_;
  ComPtr<IZEVCardTerminal> terminal_; // only when the token names a reader
};

} // namespace zev::hosts::aqbanking
