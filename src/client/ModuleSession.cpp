/*
 * Drives the security module through COM on behalf of a host. The constructor creates the module,
 * sets up the chosen terminal and hands it over; after that each operation converts its arguments
 * to BSTRs, makes one call and passes the HRESULT to Check. The TryAuthenticate methods return the
 * HRESULT instead, and the login methods build on them. Success codes other than S_OK carry
 * meaning for logins and the keypad PIN change, so they are told apart from failures, which throw.
 */
#include "ModuleSession.h"

#include <objbase.h>

#include <filesystem>

#include "HostBstr.h"
#include "HostError.h"
#include "RegisteredServer.h"

namespace zev::client {

namespace {

// CLSIDFromProgID and CoCreateInstance, with an unregistered ProgID and a registered library that
// is gone named as such.
template <typename Interface>
ComPtr<Interface> Create(const char16_t* progId, REFIID iid, const std::string& what) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr))
    throw HostError(hr,
                    what + " ist nicht registriert (" +
                        Utf8(progId, std::char_traits<char16_t>::length(progId)) + ").",
                    "zevsec", {});
  ComPtr<Interface> object;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.PutVoid());
  if (SUCCEEDED(hr))
    return object;
  // The registration is looked up only after creation has failed, to replace a general error with
  // one that names the library.
  const std::string library = RegisteredServer(HKEY_CLASSES_ROOT, "", clsid);
  std::error_code error;
  if (!library.empty() && !std::filesystem::exists(library, error))
    throw HostError(hr, what + " ist als " + library + " registriert, doch diese Datei gibt es nicht mehr.",
                    "zevsec", {});
  // hr is a failure on this path, so Check throws with the error information and the return after
  // it is not reached.
  Check(hr, "CoCreateInstance");
  return object;
}

// Keeps a null BSTR apart from an allocated empty one: the first gives nullopt, the second "".
// ToUtf8 alone gives "" for both.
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
  // Each UTF-16 unit gives one char, so reserving the full length keeps push_back from moving the
  // secret to a larger buffer.
  text.reserve(length);
  for (UINT i = 0; i < length; ++i)
    text.push_back(value.Get()[i] < 0x80 ? static_cast<char>(value.Get()[i]) : '?');
  return text;
}

} // namespace

// The apartment member is declared before the COM pointers, so COM is initialised before the first
// object is created and uninitialised after the last pointer is released. Keep that order of
// members.
ModuleSession::ModuleSession(const TerminalChoice& choice) : releaseCardAtEnd_(choice.releaseCardAtEnd) {
  module_ = Create<IZEVSecurity4>(kProgIdSecurityModule, IID_IZEVSecurity4, "Das Sicherheitsmodul");
  OpenTerminal(choice);
  if (terminal_)
    ReattachTerminal();
}

ModuleSession::~ModuleSession() {
  if (!releaseCardAtEnd_)
    return;
  // The terminal is asked of the module rather than taken from terminal_, which is null when the
  // host chose none and the module fetched its own. Failures are passed over, since a destructor
  // must not throw.
  ComPtr<IZEVSecurityCardTerminal> holder;
  ComPtr<IZEVCardTerminal> terminal;
  if (SUCCEEDED(module_.As(IID_IZEVSecurityCardTerminal, holder)) &&
      SUCCEEDED(holder->get_CardTerminal(terminal.Put())) && terminal)
    terminal->EjectICC();
}

// "Trace" goes first, so that the trace shows the card from its first command on.
void ModuleSession::OpenTerminal(const TerminalChoice& choice) {
  // A card image takes precedence: when both an image and a reader are given, the reader is
  // ignored.
  if (!choice.cardImage.empty()) {
    terminal_ = Create<IZEVCardTerminal>(kProgIdSimTerminal, IID_IZEVCardTerminal, "Das simulierte Terminal");
    if (!choice.trace.empty())
      SetTerminalParameter(u"Trace", choice.trace);
    if (choice.keypadConsole)
      SetTerminalParameter(u"KeypadConsole", "1");
    if (!choice.imageWait.empty())
      SetTerminalParameter(u"CardImageWait", choice.imageWait);
    // The image is named last, so that the trace, keypad and wait settings are already in place
    // when the terminal gets it.
    SetTerminalParameter(u"CardImage", choice.cardImage);
  } else if (!choice.reader.empty() || !choice.trace.empty()) {
    // A trace without a reader also comes here, because the trace can only be set on a terminal
    // the host holds. With neither, terminal_ stays null.
    auto banking = Create<IZEVBanking>(kProgIdBanking, IID_IZEVBanking, "Die Banking-Komponente");
    Check(banking->GetCardTerminal(terminal_.Put()), "GetCardTerminal");
    if (!choice.trace.empty())
      SetTerminalParameter(u"Trace", choice.trace);
    if (!choice.reader.empty())
      SetTerminalParameter(u"CardReader", choice.reader);
  }
}

void ModuleSession::SetTerminalParameter(const char16_t* name, const std::string& value) {
  // The temporary BSTRs live until the end of the full expression, so they outlast the call. The
  // parameter's name serves as the operation in an error.
  Check(terminal_->put_CardTerminalParameter(HostBstr(name).Get(), HostBstr::FromUtf8(value).Get()),
        Utf8(name, std::char_traits<char16_t>::length(name)));
}

void ModuleSession::ReattachTerminal() {
  if (!terminal_)
    return;
  // The module takes terminals through a separate interface, so it is queried for that one first.
  ComPtr<IZEVSecurityCardTerminal> holder;
  Check(module_.As(IID_IZEVSecurityCardTerminal, holder), "QueryInterface(IZEVSecurityCardTerminal)");
  Check(holder->put_CardTerminal(terminal_.Get()), "put_CardTerminal");
}

HRESULT ModuleSession::TryAuthenticate(std::string_view contact, const crypto::SecureString& pin) {
  return module_->Authenticate(HostBstr::FromUtf8(contact).Get(), HostBstr::FromSecret(pin).Get());
}

HRESULT ModuleSession::TryAuthenticateUI(std::string_view contact) {
  return module_->AuthenticateUI(HostBstr::FromUtf8(contact).Get());
}

bool ModuleSession::Authenticate(std::string_view contact, const crypto::SecureString& pin) {
  // S_OK gives true and S_FALSE gives false, while a failure such as 0x800463C2 throws; a host
  // that wants the tries left reads them from the exception's code with PinTriesLeft.
  return Check(TryAuthenticate(contact, pin), "Authenticate") == S_OK;
}

ModuleSession::Keypad ModuleSession::AuthenticateOnKeypad(std::string_view contact) {
  const HRESULT hr = TryAuthenticateUI(contact);
  // Tested before Check, which would throw on it. Clearing the error information keeps this
  // expected answer from being reported as the cause of a later failure that leaves none of its
  // own.
  if (hr == E_NOTIMPL) {
    // The setting does not ask for the keypad, or the reader has none; a failed login also
    // dropped the terminal handed over.
    SetErrorInfo(0, nullptr);
    // Does nothing when the host chose no terminal.
    ReattachTerminal();
    return Keypad::NotOffered;
  }
  return Check(hr, "AuthenticateUI") == S_OK ? Keypad::LoggedIn : Keypad::Refused;
}

std::optional<std::string> ModuleSession::Parameter(std::string_view name) {
  HostBstr value;
  Check(module_->get_Parameter(HostBstr::FromUtf8(name).Get(), value.Put()),
        "get_Parameter " + std::string(name));
  return Text(value);
}

void ModuleSession::SetParameter(std::string_view name, const std::string& value) {
  Check(module_->put_Parameter(HostBstr::FromUtf8(name).Get(), HostBstr::FromUtf8(value).Get()),
        "put_Parameter " + std::string(name));
}

std::optional<std::string> ModuleSession::KeyAttribute(LONG keyId, LONG attributeId) {
  HostBstr value;
  // A null answer is a success without a value and becomes nullopt; only a failed HRESULT throws.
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
  VARIANT_BOOL good = VARIANT_FALSE;
  Check(module_->VerifySignature(keyId, HostBstr::FromUtf8(hexDigest).Get(),
                                 HostBstr::FromUtf8(hexSignature).Get(), &good),
        "VerifySignature");
  // A signature that does not match is an answer, not an error: the call succeeds and leaves
  // VARIANT_FALSE. VARIANT_TRUE is -1, hence the comparison with the constant.
  return good == VARIANT_TRUE;
}

std::string ModuleSession::EncryptSessionKey(LONG keyId, const crypto::SecureString& hexSessionKey) {
  HostBstr cryptogram;
  // FromSecret rather than FromUtf8, so that the UTF-16 copy of the key is wiped too. The
  // cryptogram is no secret and comes back as an ordinary string.
  Check(module_->EncryptSessionKey(keyId, HostBstr::FromSecret(hexSessionKey).Get(), cryptogram.Put()),
        "EncryptSessionKey");
  return cryptogram.ToUtf8();
}

crypto::SecureString ModuleSession::DecryptSessionKey(LONG keyId, const std::string& hexCryptogram) {
  HostBstr sessionKey;
  Check(module_->DecryptSessionKey(keyId, HostBstr::FromUtf8(hexCryptogram).Get(), sessionKey.Put()),
        "DecryptSessionKey");
  // ToUtf8 would put the clear key into a std::string, which is not wiped; SecretText copies it
  // straight from the BSTR into a SecureString.
  return SecretText(sessionKey);
}

void ModuleSession::ImportPublicKey(LONG keyId, LONG number, LONG version, const std::string& hexModulus,
                                    LONG certificateType, const std::optional<std::string>& hexCertificate) {
  // A certificate of "" is still passed as an allocated BSTR of length zero; only nullopt gives a
  // null pointer.
  const HostBstr certificate = hexCertificate ? HostBstr::FromUtf8(*hexCertificate) : HostBstr();
  Check(module_->ImportPublicKey(keyId, number, version, HostBstr::FromUtf8(hexModulus).Get(),
                                 certificateType, certificate.Get()),
        "ImportPublicKey");
}

void ModuleSession::GeneratePrivateKey(LONG keyId) {
  Check(module_->GeneratePrivateKey(keyId), "GeneratePrivateKey");
}

bool ModuleSession::ChangePin(const crypto::SecureString* newPin) {
  // A null BSTR asks for the keypad. Here a success code other than S_OK means false, while the
  // change with a given PIN counts any success as done.
  if (!newPin)
    return Check(module_->ChangePassphrase(nullptr), "ChangePassphrase") == S_OK;
  Check(module_->ChangePassphrase(HostBstr::FromSecret(*newPin).Get()), "ChangePassphrase");
  return true;
}

} // namespace zev::client
