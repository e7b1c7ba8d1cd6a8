// A Windows host of the security module: creates it by ProgID, hands it the simulated terminal
// with a card image, and checks what a banking program relies on. Prints "OK" last when every
// check held; the exit code is the number of failed checks.
#include <objbase.h>
#include <windows.h>

#include <oleauto.h>

#include <cstdio>
#include <string>

#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "base/Bstr.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"

using zev::Bstr;
using zev::ComPtr;
using zev::OleString;

namespace {

// 40 hex digits, thus the 20 bytes of a SHA-1 digest; SignatureGood relies on that length for its
// PKCS #1 block.
constexpr const wchar_t* kDigest = L"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
constexpr const wchar_t* kNotAuthenticated = L"Die Chipkarte ist nicht im authentifizierten Zustand. Bitte "
                                             L"authentifizieren Sie sich mit Hilfe Ihrer PIN.";
// Compared as the start of the description, while kNotAuthenticated must match the whole of it.
// The umlaut shows whether the text survives its way through the module.
constexpr const wchar_t* kWrongPin = L"Die eingegebene PIN ist nicht g\u00fcltig.";

// Raised by Check and returned by wmain as the exit code.
int failures = 0;

// Goes on after a failure, so one run reports every broken check it reaches; callers return by
// themselves where the next step needs what was checked.
void Check(bool good, const char* what) {
  std::printf("%s: %s\n", good ? "pass" : "FAIL", what);
  if (!good)
    ++failures;
}

// Converts in two passes: the first asks for the size, the second fills a string of exactly that
// size. Lengths are passed explicitly, so no terminating zero is counted or written. An empty text
// gives size 0 and an empty string.
std::string Narrow(const OleString& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// Takes over a BSTR that a COM call handed out: the Bstr frees it on return and the caller keeps a
// copy. The argument must not be used or freed afterwards.
OleString Take(BSTR b) {
  Bstr owned = Bstr::Attach(b);
  return OleString(owned.View());
}

struct Reported {
  OleString description;
  OleString source;
};

// Fetches the error object of this thread. GetErrorInfo also clears it, so this must follow
// directly after the call under test, and a second call would find nothing. Without an error
// object both texts stay empty.
Reported ThreadError() {
  Reported reported;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) != S_OK || !info)
    return reported;
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text)))
    reported.description = Take(text);
  if (SUCCEEDED(info->GetSource(&text)))
    reported.source = Take(text);
  return reported;
}

// The system's message text for a code, as the module reports errors without a text of their own.
OleString SystemText(HRESULT code) {
  char buffer[1024] = {};
  // Inserts are ignored because no arguments are passed for placeholders in the message. If no
  // text is found n is 0 and the result is empty, which is why the caller also checks that the
  // description is not empty.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  return Take(Bstr::FromAnsi(std::string_view(buffer, n)).Detach());
}

// An unknown ProgID or a failed creation gives an empty pointer instead of an error code; callers
// test the pointer. iid must be the interface T, since PutVoid takes the pointer untyped.
template <typename T> ComPtr<T> Create(const wchar_t* progId, REFIID iid) {
  CLSID clsid{};
  ComPtr<T> object;
  if (SUCCEEDED(CLSIDFromProgID(progId, &clsid)))
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.PutVoid());
  return object;
}

// Checks a signature with the public key alone. The modulus length L sets the block size; an empty
// modulus, as Modulus returns on failure, or a signature longer than L is refused before any
// arithmetic.
bool SignatureGood(const zev::crypto::Bytes& modulus, const zev::crypto::Bytes& digest,
                   zev::crypto::Bytes signature, bool pkcs1) {
  const std::size_t L = modulus.size();
  if (L == 0 || signature.size() > L)
    return false;
  // The numbers are big-endian, so a signature that lost leading zeros is filled up on the left:
  // 127 bytes for a 128-byte modulus get one zero in front.
  signature.insert(signature.begin(), L - signature.size(), 0);
  if (!pkcs1)
    return zev::crypto::VerifyIso9796Signature(digest.data(), L, modulus.data(), signature.data());
  // PKCS #1 v1.5 block type 1 over the DigestInfo of SHA-1.
  zev::crypto::Bytes block = zev::crypto::RsaPublicOperation(L, modulus.data(), signature.data());
  // These 15 bytes say "SHA-1, 20 bytes follow"; the digest is appended to them.
  zev::crypto::Bytes expected =
      zev::crypto::HexToBytes(std::string_view("3021300906052B0E03021A05000414"), 15);
  expected.insert(expected.end(), digest.begin(), digest.end());
  expected.insert(expected.begin(), 0x00);
  // The block is built from back to front, and the padding fills what is left. With L = 128, the
  // zero, the prefix and the digest take 1 + 15 + 20 = 36 bytes, so 128 - 36 - 2 = 90 bytes of
  // 0xFF follow the leading 00 01.
  expected.insert(expected.begin(), L - expected.size() - 2, 0xFF);
  expected.insert(expected.begin(), {0x00, 0x01});
  return block == expected;
}

// Reads the public modulus of the signature key from the module as hex. A failed read gives no
// bytes, which SignatureGood answers with false.
zev::crypto::Bytes Modulus(IZEVSecurity4& security) {
  BSTR value = nullptr;
  if (FAILED(security.get_KeyAttribute(kKeyCustomerSignature, 8, &value)))
    return {};
  const OleString hex = Take(value);
  std::size_t significant = 0;
  zev::crypto::Bytes bytes =
      zev::crypto::HexToBytesRightAligned(hex.data(), hex.size(), hex.size() / 2, &significant);
  // Cuts the front so that the last `significant` bytes remain. The size of the result is the key
  // length L in SignatureGood, so leading filler would make the block too long.
  bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(significant));
  return bytes;
}

// A null object or an interface that is not supported gives an empty pointer, so checks can chain
// queries without testing each step.
template <typename T> ComPtr<T> Query(IUnknown* object, REFIID iid) {
  ComPtr<T> face;
  if (object)
    object->QueryInterface(iid, face.PutVoid());
  return face;
}

// Made as a script host makes it (asking for IDispatch), the module is one COM object: each of
// its interfaces answers IUnknown with the same pointer and reaches the IDispatch of its front.
void Identity() {
  ComPtr<IDispatch> front = Create<IDispatch>(L"Sorvent.ZEVSecurityICC.1", IID_IDispatch);
  Check(static_cast<bool>(front), "a script host gets the module's IDispatch");
  // COM identifies an object by its IUnknown pointer; pointers of other interfaces may differ for
  // one object. The comparisons below therefore go through IID_IUnknown.
  const ComPtr<IUnknown> identity = Query<IUnknown>(front.Get(), IID_IUnknown);
  const ComPtr<IZEVSecurity4> security = Query<IZEVSecurity4>(front.Get(), IID_IZEVSecurity4);
  const ComPtr<IZEVSecurityCardTerminal> withTerminal =
      Query<IZEVSecurityCardTerminal>(front.Get(), IID_IZEVSecurityCardTerminal);
  Check(identity && security && withTerminal, "its interfaces are reachable from the front");
  Check(Query<IUnknown>(security.Get(), IID_IUnknown).Get() == identity.Get(),
        "IUnknown of IZEVSecurity4 is the front's");
  Check(Query<IUnknown>(withTerminal.Get(), IID_IUnknown).Get() == identity.Get(),
        "IUnknown of IZEVSecurityCardTerminal is the front's");
  Check(Query<IDispatch>(security.Get(), IID_IDispatch).Get() == front.Get(),
        "IDispatch is reachable from IZEVSecurity4");
  const ComPtr<IZEVSecurity4> again = Query<IZEVSecurity4>(withTerminal.Get(), IID_IZEVSecurity4);
  Check(again.Get() == security.Get(), "IZEVSecurity4 is reachable from IZEVSecurityCardTerminal");

  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"Authenticate");
  Check(front->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id) == S_OK,
        "the front dispatches to the module's methods");
}

// Takes one card from creation to a verified signature. The order matters: signing is tried before
// there is a terminal or a PIN, the wrong PIN comes before the right one, and contact data and
// signature are read once the card is authenticated. Missing module or terminal ends the run
// early, because later steps would call through an empty pointer.
void Run(const wchar_t* image, const wchar_t* type, bool pkcs1) {
  ComPtr<IZEVSecurity4> security = Create<IZEVSecurity4>(L"Sorvent.ZEVSecurityICC.1", IID_IZEVSecurity4);
  Check(static_cast<bool>(security), "the module is created by its ProgID");
  if (!security)
    return;

  BSTR signature = nullptr;
  HRESULT hr = security->SignMessageDigest(kKeyCustomerSignature, Bstr(kDigest).Get(), &signature);
  // Taken before the checks, as a later COM call could replace or clear the thread's error object.
  Reported error = ThreadError();
  Check(hr == E_UNEXPECTED, "signing before authentication fails with E_UNEXPECTED");
  Check(error.description == kNotAuthenticated, "its description is German message 2");
  Check(error.source == L"Sorvent.ZEVSecurityICC.1", "its source is the module's ProgID");

  ComPtr<IZEVCardTerminal> terminal =
      Create<IZEVCardTerminal>(L"Sorvent.ZEVSimTerminal.1", IID_IZEVCardTerminal);
  Check(static_cast<bool>(terminal), "the simulated terminal is created by its ProgID");
  if (!terminal)
    return;
  Check(terminal->put_CardTerminalParameter(Bstr(L"CardImage").Get(), Bstr(image).Get()) == S_OK,
        "the terminal takes the card image");
  ComPtr<IZEVSecurityCardTerminal> withTerminal;
  security.As(IID_IZEVSecurityCardTerminal, withTerminal);
  Check(withTerminal && withTerminal->put_CardTerminal(terminal.Get()) == S_OK,
        "the module takes the terminal");

  hr = security->Authenticate(Bstr(L"").Get(), Bstr(L"999999").Get());
  error = ThreadError();
  Check(FAILED(hr), "a wrong PIN is refused");
  // rfind with position 0 tests for a prefix, so the description may carry more text after the
  // message.
  Check(error.description.rfind(kWrongPin, 0) == 0, "with German message 12, umlaut intact");
  // Prints the first line; without a line break find returns npos and substr gives the whole text.
  std::printf("  (%s)\n", Narrow(error.description.substr(0, error.description.find(L'\n'))).c_str());

  // A failed authentication lets go of the terminal.
  Check(withTerminal->put_CardTerminal(terminal.Get()) == S_OK, "the module takes the terminal again");
  hr = security->Authenticate(Bstr(L"").Get(), Bstr(L"123456").Get());
  error = ThreadError();
  Check(hr == S_OK, "the right PIN authenticates");
  if (FAILED(hr))
    std::printf("  (0x%08lX %s)\n", static_cast<unsigned long>(hr), Narrow(error.description).c_str());

  BSTR xml = nullptr;
  Check(security->get_Parameter(Bstr(L"XML").Get(), &xml) == S_OK, "the contact XML is read");
  const OleString contact = Take(xml);
  std::printf("  %s\n", Narrow(contact.substr(0, contact.find(L"\r\n"))).c_str());
  Check(contact.find(L"<Contact") == 0, "it is a Contact document");
  Check(contact.find(type) != OleString::npos, "it names the card kind");
  if (contact.find(type) == OleString::npos)
    std::printf("%s\n", Narrow(contact).c_str());

  // "A1A2" is 2 bytes where kDigest has 20. The card is authenticated by now, so the refusal
  // concerns the argument and not the state tested at the start.
  hr = security->SignMessageDigest(kKeyCustomerSignature, Bstr(L"A1A2").Get(), &signature);
  error = ThreadError();
  Check(hr == E_INVALIDARG && !error.description.empty() && error.description == SystemText(E_INVALIDARG),
        "a short digest is refused with the system's text for E_INVALIDARG");

  hr = security->SignMessageDigest(kKeyCustomerSignature, Bstr(kDigest).Get(), &signature);
  error = ThreadError();
  Check(hr == S_OK, "the digest is signed");
  if (FAILED(hr))
    std::printf("  (0x%08lX %s)\n", static_cast<unsigned long>(hr), Narrow(error.description).c_str());
  const OleString signatureHex = Take(signature);
  const zev::crypto::Bytes digest = zev::crypto::HexToBytes(zev::OleStringView(kDigest), 20);
  // Two hex digits make a byte, so the byte count comes from the text itself and SignatureGood
  // fills up a short signature.
  const zev::crypto::Bytes signatureBytes = zev::crypto::HexToBytes(signatureHex, signatureHex.size() / 2);
  const zev::crypto::Bytes modulus = Modulus(*security.Get());
  Check(SignatureGood(modulus, digest, signatureBytes, pkcs1),
        "the signature verifies with the card's public key");
  // Turns the first byte from A1 into A0. This counter-check shows that SignatureGood can say no,
  // so the check before it means something.
  zev::crypto::Bytes otherDigest = digest;
  otherDigest[0] ^= 1;
  Check(!SignatureGood(modulus, otherDigest, signatureBytes, pkcs1), "and not for another digest");
}

} // namespace

// Returns 2 before any check when the arguments are wrong or COM does not start. Any third
// argument other than "pkcs1" selects the ISO 9796 check.
int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: WinHost IMAGE TYPE-ELEMENT pkcs1|iso9796\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return 2;
  Identity();
  Run(argv[1], argv[2], std::wstring(argv[3]) == L"pkcs1");
  // The COM pointers are locals of Identity and Run, so they are released before COM is shut down
  // here.
  CoUninitialize();
  if (failures == 0)
    std::printf("OK\n");
  return failures;
}
