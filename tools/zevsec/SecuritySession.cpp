#include "SecuritySession.h"

#include <objbase.h>

#include <cstring>
#include <filesystem>

#include <CLI/CLI.hpp>

#include "HostBstr.h"
#include "HostError.h"

namespace zev::tools {

namespace {

constexpr const char16_t* kModuleProgId = u"Sorvent.ZEVSecurityICC.1";
constexpr const char16_t* kBankingProgId = u"Sorvent.ZEVBanking.1";
constexpr const char16_t* kSimTerminalProgId = u"Sorvent.ZEVSimTerminal.1";

// The library the registry names for a class, "" when it names none.
std::string RegisteredLibrary(const CLSID& clsid) {
  // A GUID in braces takes 38 characters and a NUL, so 64 is ample.
  OLECHAR text[64] = {};
  if (StringFromGUID2(clsid, text, 64) == 0)
    return {};
  const std::string key =
      "CLSID\\" + Utf8(text, std::char_traits<char16_t>::length(text)) + "\\InprocServer32";
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
    return {};
  char path[4096] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof path;
  // The null value name reads the key's default value. A registry string may be stored without its
  // NUL, hence the zeroed buffer and the bounded length below; a path too long for the buffer
  // fails the call and counts as none.
  const LSTATUS status =
      RegQueryValueExA(handle, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return {};
  return std::string(path, strnlen(path, sizeof path));
}

// CoCreateInstance, with a registered library that is gone named as such.
void CreateInstance(const CLSID& clsid, REFIID iid, void** object, const std::string& what) {
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
  if (SUCCEEDED(hr))
    return;
  const std::string library = RegisteredLibrary(clsid);
  std::error_code error;
  if (!library.empty() && !std::filesystem::exists(library, error))
    throw HostError(hr, what + " ist als " + library + " registriert, doch diese Datei gibt es nicht mehr.",
                    "zevsec",
                    "Run `zevsec unregister` to remove that registration (then, where one exists, the "
                    "machine's is used), "
                    "or `zevsec register` from the build or installation whose libraries you want to use.");
  Check(hr, "CoCreateInstance");
}

CLSID ClassOf(const char16_t* progId, const std::string& what) {
  CLSID clsid{};
  // Any failure of the lookup is reported as a missing registration, with its own HRESULT kept.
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
  CreateInstance(ClassOf(kModuleProgId, "Das Sicherheitsmodul"), IID_IZEVSecurity4, module_.PutVoid(),
                 "Das Sicherheitsmodul");

  // "Trace" goes first, so that the trace shows the card from its first command on.
  auto parameter = [&](const char16_t* name, const std::string& value) {
    // Reads terminal_ at the time of the call, so terminal_ must be set before the first use. The
    // BSTR temporaries live until the call returns, and the parameter's name serves as the
    // operation in an error message.
    Check(terminal_->put_CardTerminalParameter(HostBstr(name).Get(), HostBstr::FromUtf8(value).Get()),
          Utf8(name, std::char_traits<char16_t>::length(name)));
  };
  // An image takes precedence: with both given, the reader is not used. A trace alone still
  // fetches the banking component's terminal, as there must be one to set "Trace" on. With none of
  // the three, terminal_ stays null and the module is left as created.
  if (!options_.cardImage.empty()) {
    terminal_ = CreateTerminal(kSimTerminalProgId, "Das simulierte Terminal");
    if (!options_.trace.empty())
      parameter(u"Trace", options_.trace);
    // The simulated reader's keypad is the controlling terminal.
    if (options_.keypad)
      parameter(u"KeypadConsole", "1");
    parameter(u"CardImage", options_.cardImage);
  } else if (!options_.reader.empty() || !options_.trace.empty()) {
    ComPtr<IZEVBanking> banking;
    CreateInstance(ClassOf(kBankingProgId, "Die Banking-Komponente"), IID_IZEVBanking, banking.PutVoid(),
                   "Die Banking-Komponente");
    Check(banking->GetCardTerminal(terminal_.Put()), "GetCardTerminal");
    if (!options_.trace.empty())
      parameter(u"Trace", options_.trace);
    if (!options_.reader.empty())
      parameter(u"CardReader", options_.reader);
  }
  if (terminal_)
    AttachTerminal();
}

void SecuritySession::AttachTerminal() {
  // The terminal is handed over through a second interface of the same module object.
  // CheckContactInRange calls this again to put the terminal back.
  ComPtr<IZEVSecurityCardTerminal> holder;
  Check(module_.As(IID_IZEVSecurityCardTerminal, holder), "QueryInterface(IZEVSecurityCardTerminal)");
  Check(holder->put_CardTerminal(terminal_.Get()), "put_CardTerminal");
}

ComPtr<IZEVCardTerminal> SecuritySession::CreateTerminal(const char16_t* progId, const std::string& what) {
  ComPtr<IZEVCardTerminal> terminal;
  CreateInstance(ClassOf(progId, what), IID_IZEVCardTerminal, terminal.PutVoid(), what);
  return terminal;
}

void SecuritySession::Authenticate() {
  if (!options_.keypad)
    return AuthenticateWith(pins_.Read("PIN: "));
  // The PIN does not pass through this process here. CheckContactInRange needs it for a second
  // try, so that check runs only from AuthenticateWith.
  const HRESULT hr =
      Check(module_->AuthenticateUI(HostBstr::FromUtf8(options_.contact).Get()), "AuthenticateUI");
  if (hr == S_FALSE)
    throw HostError(S_FALSE, "Die PIN-Eingabe am Leser wurde abgebrochen.", "Sorvent.ZEVSecurityICC.1",
                    "Type the PIN on the reader's keypad when it asks for it.");
}

void SecuritySession::AuthenticateWith(const crypto::SecureString& pin) {
  const HRESULT result =
      module_->Authenticate(HostBstr::FromUtf8(options_.contact).Get(), HostBstr::FromSecret(pin).Get());
  // Must come before Check, which would throw on the very failures this looks into. For failures
  // it does not handle it returns without calling the module, so the error information is still
  // there for Check to take.
  CheckContactInRange(result, pin);
  const HRESULT hr = Check(result, "Authenticate");
  if (hr == S_FALSE)
    throw HostError(S_FALSE, "Die Chipkarte hat die PIN nicht angenommen.", "Sorvent.ZEVSecurityICC.1",
                    "Check the PIN; on the reader keypad the entry may have been cancelled.");
}

void SecuritySession::CheckContactInRange(HRESULT result, const crypto::SecureString& pin) {
  if (options_.contact.empty())
    return;
  // The contact must be a decimal number, as std::stol throws on text that does not start with
  // one.
  const long wanted = std::stol(options_.contact);
  auto refuse = [&](const std::string& capacity) {
    throw CLI::ValidationError("--contact", options_.contact +
                                                " is not a contact slot of this card; its slots are 1 to " +
                                                capacity + " (`zevsec contacts` lists them)");
  };
  // The module may accept a slot the card lacks: contact 7 with capacity "5" is refused here,
  // naming slots 1 to 5. Without a capacity answer nothing is checked. S_FALSE comes this way too
  // and is left to the caller if the slot is in range.
  if (SUCCEEDED(result)) {
    const std::string capacity = ParameterText("ContactCapacity");
    if (!capacity.empty() && wanted > std::stol(capacity))
      refuse(capacity);
    return;
  }
  // The kinds refuse a slot they do not have with these codes, after the PIN was accepted; a
  // refused PIN never gets here, so the second authentication costs no try.
  const auto code = static_cast<std::uint32_t>(result);
  if (result != E_INVALIDARG && code != 0x80046A83u && code != 0x80046A82u)
    return;
  // Taken first, because the calls below can replace the thread's error information.
  const HostError original = HostError::FromCall(result, "Authenticate");
  // A failed authentication drops the terminal; the same one (holding the same card) goes back.
  if (terminal_)
    AttachTerminal();
  // The null contact stands for the card's default one. S_FALSE would mean a PIN not accepted, so
  // only S_OK goes on to ask for the capacity. Whatever this attempt gives, a slot not proven out
  // of range ends in the original error.
  if (module_->Authenticate(nullptr, HostBstr::FromSecret(pin).Get()) == S_OK) {
    const std::string capacity = ParameterText("ContactCapacity");
    if (!capacity.empty() && wanted > std::stol(capacity))
      refuse(capacity);
  }
  throw original;
}

std::optional<std::string> SecuritySession::Parameter(const char* name) {
  HostBstr value;
  Check(module_->get_Parameter(HostBstr::FromUtf8(name).Get(), value.Put()),
        std::string("get_Parameter ") + name);
  // A null BSTR becomes nullopt while an allocated empty one stays "", so callers can tell no
  // answer from an empty answer. ParameterText merges the two.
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
  // A signature that does not match is a normal answer and returns false; only a failed call
  // throws.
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
  // Names another key than EncryptSessionKey does, so the two are not a round trip over one key.
  Check(module_->DecryptSessionKey(kKeyCustomerDecipher, HostBstr::FromUtf8(hexCryptogram).Get(),
                                   sessionKey.Put()),
        "DecryptSessionKey");
  return sessionKey.ToUtf8();
}

void SecuritySession::ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus,
                                      LONG certificateType, const std::string& hexCertificate) {
  // Modulus and certificate go in as hex text, whereas RsaKeyPair::Modulus gives raw bytes that a
  // caller has to convert first.
  Check(module_->ImportPublicKey(keyId, number, version, HostBstr::FromUtf8(hexModulus).Get(),
                                 certificateType, HostBstr::FromUtf8(hexCertificate).Get()),
        "ImportPublicKey");
}

void SecuritySession::ChangePinOnReader() {
  // The null passphrase leaves the entry of both PINs to the reader; ChangePinTo makes the same
  // call with the new PIN given.
  const HRESULT hr = Check(module_->ChangePassphrase(nullptr), "ChangePassphrase");
  if (hr == S_FALSE)
    throw HostError(S_FALSE, "Die PIN-Änderung am Leser wurde abgebrochen.", "Sorvent.ZEVSecurityICC.1",
                    "The PIN is unchanged; start again and type both PINs on the reader.");
}

void SecuritySession::ChangePinTo(const crypto::SecureString& newPin) {
  Check(module_->ChangePassphrase(HostBstr::FromSecret(newPin).Get()), "ChangePassphrase");
}

} // namespace zev::tools
