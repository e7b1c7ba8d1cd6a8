#include "SecuritySession.h"

#include <objbase.h>

#include "HostBstr.h"
#include "HostError.h"

namespace zev::tools {

namespace {

constexpr const char16_t* kModuleProgId = u"Sorvent.ZEVSecurityICC.1";
constexpr const char16_t* kBankingProgId = u"Sorvent.ZEVBanking.1";
constexpr const char16_t* kSimTerminalProgId = u"Sorvent.ZEVSimTerminal.1";

CLSID ClassOf(const char16_t* progId, const std::string& what) {
  CLSID clsid{};
  const HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr))
    throw HostError(hr,
                    what + " ist nicht registriert (" +
                        Utf8(progId, std::char_traits<char16_t>::length(progId)) + ").",
                    "zevsec", "Register the components with `zevsec register`.");
  return clsid;
}

} // namespace

SecuritySession::SecuritySession(const SessionOptions& options) : options_(options), pins_(options.pinStdin) {
  const CLSID module = ClassOf(kModuleProgId, "Das Sicherheitsmodul");
  Check(CoCreateInstance(module, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVSecurity4, module_.PutVoid()),
        "CoCreateInstance(Sorvent.ZEVSecurityICC.1)");

  if (!options_.cardImage.empty()) {
    terminal_ = CreateTerminal(kSimTerminalProgId, "Das simulierte Terminal");
    Check(terminal_->put_CardTerminalParameter(HostBstr(u"CardImage").Get(),
                                               HostBstr::FromUtf8(options_.cardImage).Get()),
          "CardImage");
  } else if (!options_.reader.empty()) {
    ComPtr<IZEVBanking> banking;
    Check(CoCreateInstance(ClassOf(kBankingProgId, "Die Banking-Komponente"), nullptr, CLSCTX_INPROC_SERVER,
                           IID_IZEVBanking, banking.PutVoid()),
          "CoCreateInstance(Sorvent.ZEVBanking.1)");
    Check(banking->GetCardTerminal(terminal_.Put()), "GetCardTerminal");
    Check(terminal_->put_CardTerminalParameter(HostBstr(u"CardReader").Get(),
                                               HostBstr::FromUtf8(options_.reader).Get()),
          "CardReader");
  }
  if (terminal_) {
    ComPtr<IZEVSecurityCardTerminal> holder;
    Check(module_.As(IID_IZEVSecurityCardTerminal, holder), "QueryInterface(IZEVSecurityCardTerminal)");
    Check(holder->put_CardTerminal(terminal_.Get()), "put_CardTerminal");
  }
}

ComPtr<IZEVCardTerminal> SecuritySession::CreateTerminal(const char16_t* progId, const std::string& what) {
  ComPtr<IZEVCardTerminal> terminal;
  Check(CoCreateInstance(ClassOf(progId, what), nullptr, CLSCTX_INPROC_SERVER, IID_IZEVCardTerminal,
                         terminal.PutVoid()),
        "CoCreateInstance(" + Utf8(progId, std::char_traits<char16_t>::length(progId)) + ")");
  return terminal;
}

void SecuritySession::Authenticate() {
  if (!options_.keypad)
    return AuthenticateWith(pins_.Read("PIN: "));
  const HRESULT hr =
      Check(module_->AuthenticateUI(HostBstr::FromUtf8(options_.contact).Get()), "AuthenticateUI");
  if (hr == S_FALSE)
    throw HostError(S_FALSE, "Die PIN-Eingabe am Leser wurde abgebrochen.", "Sorvent.ZEVSecurityICC.1",
                    "Type the PIN on the reader's keypad when it asks for it.");
}

void SecuritySession::AuthenticateWith(const crypto::SecureString& pin) {
  const HRESULT hr = Check(
      module_->Authenticate(HostBstr::FromUtf8(options_.contact).Get(), HostBstr::FromSecret(pin).Get()),
      "Authenticate");
  if (hr == S_FALSE)
    throw HostError(S_FALSE, "Die Chipkarte hat die PIN nicht angenommen.", "Sorvent.ZEVSecurityICC.1",
                    "Check the PIN; on the reader keypad the entry may have been cancelled.");
}

std::optional<std::string> SecuritySession::Parameter(const char* name) {
  HostBstr value;
  Check(module_->get_Parameter(HostBstr::FromUtf8(name).Get(), value.Put()),
        std::string("get_Parameter ") + name);
  if (!value.Get())
    return std::nullopt;
  return value.ToUtf8();
}

void SecuritySession::SetParameter(const std::string& name, const std::string& value) {
  Check(module_->put_Parameter(HostBstr::FromUtf8(name).Get(), HostBstr::FromUtf8(value).Get()),
        "put_Parameter " + name);
}

std::optional<std::string> SecuritySession::KeyAttribute(LONG keyId, LONG attributeId) {
  HostBstr value;
  Check(module_->get_KeyAttribute(keyId, attributeId, value.Put()), "get_KeyAttribute");
  if (!value.Get())
    return std::nullopt;
  return value.ToUtf8();
}

std::string SecuritySession::SignMessageDigest(const std::string& hexDigest) {
  HostBstr signature;
  Check(
      module_->SignMessageDigest(kKeyCustomerSignature, HostBstr::FromUtf8(hexDigest).Get(), signature.Put()),
      "SignMessageDigest");
  return signature.ToUtf8();
}

bool SecuritySession::VerifySignature(const std::string& hexDigest, const std::string& hexSignature) {
  VARIANT_BOOL good = VARIANT_FALSE;
  Check(module_->VerifySignature(kKeyBankSignature, HostBstr::FromUtf8(hexDigest).Get(),
                                 HostBstr::FromUtf8(hexSignature).Get(), &good),
        "VerifySignature");
  return good == VARIANT_TRUE;
}

std::string SecuritySession::EncryptSessionKey(const std::string& hexSessionKey) {
  HostBstr cryptogram;
  Check(
      module_->EncryptSessionKey(kKeyBankEncipher, HostBstr::FromUtf8(hexSessionKey).Get(), cryptogram.Put()),
      "EncryptSessionKey");
  return cryptogram.ToUtf8();
}

std::string SecuritySession::DecryptSessionKey(const std::string& hexCryptogram) {
  HostBstr sessionKey;
  Check(module_->DecryptSessionKey(kKeyCustomerDecipher, HostBstr::FromUtf8(hexCryptogram).Get(),
                                   sessionKey.Put()),
        "DecryptSessionKey");
  return sessionKey.ToUtf8();
}

void SecuritySession::ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus,
                                      LONG certificateType, const std::string& hexCertificate) {
  Check(module_->ImportPublicKey(keyId, number, version, HostBstr::FromUtf8(hexModulus).Get(),
                                 certificateType, HostBstr::FromUtf8(hexCertificate).Get()),
        "ImportPublicKey");
}

void SecuritySession::ChangePin() {
  if (!options_.keypad) {
    const crypto::SecureString first = pins_.Read("Neue PIN: ");
    const crypto::SecureString second = pins_.Read("Neue PIN wiederholen: ");
    if (first != second)
      throw HostError(E_INVALIDARG, "Die beiden neuen PINs stimmen nicht überein.", "zevsec",
                      "Type the same new PIN twice; the old PIN stays valid.");
    return ChangePinTo(first);
  }
  const HRESULT hr = Check(module_->ChangePassphrase(nullptr), "ChangePassphrase");
  if (hr == S_FALSE)
    throw HostError(S_FALSE, "Die PIN-Änderung am Leser wurde abgebrochen.", "Sorvent.ZEVSecurityICC.1",
                    "The PIN is unchanged; start again and type both PINs on the reader.");
}

void SecuritySession::ChangePinTo(const crypto::SecureString& newPin) {
  Check(module_->ChangePassphrase(HostBstr::FromSecret(newPin).Get()), "ChangePassphrase");
}

} // namespace zev::tools
