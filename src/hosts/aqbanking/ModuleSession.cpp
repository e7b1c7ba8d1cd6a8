/*
 * Drives the security module over COM: texts go in as BSTRs, answers come back as UTF-8 or, for
 * secrets, as SecureString. The constructor creates the module and, when a reader is named, hands
 * it a terminal set to that reader; a login must follow before keys can be used. Failed HRESULTs
 * leave through Check as exceptions, while S_FALSE is a normal answer that becomes false or
 * Refused. apartment_ is declared before the COM pointers, so it outlives them when the session is
 * destroyed.
 */
#include "ModuleSession.h"

#include <objbase.h>

#include "ComCreate.h"
#include "HostBstr.h"

namespace zev::hosts::aqbanking {

namespace {

using tools::HostBstr;

// The module hands out a null BSTR for an empty or absent value, and that becomes nullopt here
// instead of an empty string.
std::optional<std::string> Text(const HostBstr& value) {
  if (!value.Get())
    return std::nullopt;
  return value.ToUtf8();
}

// Hex text of a secret, kept out of buffers that are not wiped; a character that is not ASCII
// becomes one that no hex reading accepts.
crypto::SecureString SecretText(const HostBstr& value) {
  crypto::SecureString text;
  const UINT length = SysStringLen(value.Get());
  // Reserving the full length up front keeps push_back from moving the secret to a new buffer
  // while it grows.
  text.reserve(length);
  for (UINT i = 0; i < length; ++i)
    text.push_back(value.Get()[i] < 0x80 ? static_cast<char>(value.Get()[i]) : '?');
  return text;
}

} // namespace

ModuleSession::ModuleSession(const std::string& readerName) {
  module_ = CreateByProgId<IZEVSecurity4>(u"Sorvent.ZEVSecurityICC.1", IID_IZEVSecurity4,
                                          "Sorvent.ZEVSecurityICC.1");
  if (readerName.empty())
    return;
  auto banking =
      CreateByProgId<IZEVBanking>(u"Sorvent.ZEVBanking.1", IID_IZEVBanking, "Sorvent.ZEVBanking.1");
  // The terminal gets its reader name before the module sees it, because the module opens a closed
  // terminal during login.
  Check(banking->GetCardTerminal(terminal_.Put()), "GetCardTerminal");
  Check(terminal_->put_CardTerminalParameter(HostBstr(u"CardReader").Get(),
                                             HostBstr::FromUtf8(readerName).Get()),
        "CardReader");
  HandTerminalToModule();
}

ModuleSession::~ModuleSession() {
  // The module is asked for its terminal because terminal_ is empty when no reader was named.
  // Results are only tested, not passed to Check, since a destructor must not throw; a module
  // without a terminal answers with success and null.
  ComPtr<IZEVSecurityCardTerminal> holder;
  ComPtr<IZEVCardTerminal> terminal;
  if (SUCCEEDED(module_.As(IID_IZEVSecurityCardTerminal, holder)) &&
      SUCCEEDED(holder->get_CardTerminal(terminal.Put())) && terminal)
    terminal->EjectICC();
}

void ModuleSession::HandTerminalToModule() {
  if (!terminal_)
    return;
  ComPtr<IZEVSecurityCardTerminal> holder;
  Check(module_.As(IID_IZEVSecurityCardTerminal, holder), "IZEVSecurityCardTerminal");
  Check(holder->put_CardTerminal(terminal_.Get()), "put_CardTerminal");
}

ModuleSession::Keypad ModuleSession::AuthenticateOnKeypad(const std::string& contact) {
  // E_NOTIMPL has to be tested before Check, which would throw it. It is the ordinary answer that
  // sends the caller on to a typed PIN; S_FALSE from the module becomes Refused.
  const HRESULT hr = module_->AuthenticateUI(HostBstr::FromUtf8(contact).Get());
  if (hr == E_NOTIMPL) {
    // The setting does not ask for the keypad, or the reader has none; a failed login also
    // dropped the terminal the token handed over.
    SetErrorInfo(0, nullptr);
    HandTerminalToModule();
    return Keypad::NotOffered;
  }
  return Check(hr, "AuthenticateUI") == S_OK ? Keypad::LoggedIn : Keypad::Refused;
}

bool ModuleSession::Authenticate(const std::string& contact, const crypto::SecureString& pin) {
  return Check(module_->Authenticate(HostBstr::FromUtf8(contact).Get(), HostBstr::FromSecret(pin).Get()),
               "Authenticate") == S_OK;
}

std::optional<std::string> ModuleSession::Parameter(const char* name) {
  HostBstr value;
  // The parameter name doubles as the operation named in the error, so a failure shows which
  // parameter was asked for.
  Check(module_->get_Parameter(HostBstr::FromUtf8(name).Get(), value.Put()), name);
  return Text(value);
}

void ModuleSession::SetParameter(const char* name, const std::string& value) {
  Check(module_->put_Parameter(HostBstr::FromUtf8(name).Get(), HostBstr::FromUtf8(value).Get()), name);
}

std::optional<std::string> ModuleSession::KeyAttribute(LONG keyId, LONG attributeId) {
  HostBstr value;
  Check(module_->get_KeyAttribute(keyId, attributeId, value.Put()), "get_KeyAttribute");
  return Text(value);
}

std::string ModuleSession::SignMessageDigest(LONG keyId, const std::string& hexDigest) {
  HostBstr signature;
  Check(module_->SignMessageDigest(keyId, HostBstr::FromUtf8(hexDigest).Get(), signature.Put()),
        "SignMessageDigest");
  return signature.ToUtf8();
}

bool ModuleSession::VerifySignature(LONG keyId, const std::string& hexDigest,
                                    const std::string& hexSignature) {
  // A signature that does not match is no error: the call succeeds and good stays VARIANT_FALSE.
  // Only a check that could not be made throws.
  VARIANT_BOOL good = VARIANT_FALSE;
  Check(module_->VerifySignature(keyId, HostBstr::FromUtf8(hexDigest).Get(),
                                 HostBstr::FromUtf8(hexSignature).Get(), &good),
        "VerifySignature");
  return good == VARIANT_TRUE;
}

std::string ModuleSession::EncryptSessionKey(LONG keyId, const crypto::SecureString& hexSessionKey) {
  HostBstr cryptogram;
  Check(module_->EncryptSessionKey(keyId, HostBstr::FromSecret(hexSessionKey).Get(), cryptogram.Put()),
        "EncryptSessionKey");
  return cryptogram.ToUtf8();
}

crypto::SecureString ModuleSession::DecryptSessionKey(LONG keyId, const std::string& hexCryptogram) {
  HostBstr sessionKey;
  Check(module_->DecryptSessionKey(keyId, HostBstr::FromUtf8(hexCryptogram).Get(), sessionKey.Put()),
        "DecryptSessionKey");
  return SecretText(sessionKey);
}

void ModuleSession::ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus) {
  // Certificate type 0 with a null certificate makes the module import the modulus alone.
  Check(module_->ImportPublicKey(keyId, number, version, HostBstr::FromUtf8(hexModulus).Get(), 0, nullptr),
        "ImportPublicKey");
}

void ModuleSession::GeneratePrivateKey(LONG keyId) {
  Check(module_->GeneratePrivateKey(keyId), "GeneratePrivateKey");
}

bool ModuleSession::ChangePin(const crypto::SecureString* newPin) {
  // A null passphrase sends the module to the PIN change on the reader, where S_FALSE is possible
  // and becomes false. After a keypad login the module takes that path even when a text is given.
  if (!newPin)
    return Check(module_->ChangePassphrase(nullptr), "ChangePassphrase") == S_OK;
  Check(module_->ChangePassphrase(HostBstr::FromSecret(*newPin).Get()), "ChangePassphrase");
  return true;
}

} // namespace zev::hosts::aqbanking
