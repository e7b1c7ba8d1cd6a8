/*
 * Keeps an 8-byte code for each card as a text value in the current user's registry, named by the
 * card's CID. StoreCode encrypts the code with AES-256-GCM and writes prefix and digits; Read
 * fetches the value, tells plain, sealed and other texts apart, and decodes or decrypts. A value
 * that cannot be opened is reported as a state, while registry errors throw. IssuerCode is
 * separate from this: it takes the shared code from IssuerCodeSource and turns the states that
 * forbid its use into errors.
 */
#include "cards/GDWriteProtectionStore.h"

#include <memory>
#include <string>

#include <windows.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/OleString.h"
#include "cards/CardData.h"
#include "cards/IssuerCodeSource.h"
#include "cards/UserProtectionKey.h"
#include "crypto/HexCodec.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

constexpr const OLECHAR* kStoreKey = OLESTR("SOFTWARE\\Sorvent\\Kavio\\PIN_EG");
constexpr OleStringView kUnknownMarker = OLESTR("?");
// Sealed values: the prefix, then nonce, ciphertext and tag as hexadecimal digits.
constexpr OleStringView kSealedPrefix = OLESTR("ZEV1:");
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// 12 + 8 + 16 = 36 bytes, so a sealed value has 72 digits and, with the prefix, 77 characters.
constexpr std::size_t kSealedBytes = kNonceBytes + GDWriteProtectionStore::kCodeBytes + kTagBytes;
// Anything longer than this is no value the module wrote.
constexpr DWORD kMaxValueBytes = 1024;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Owns one registry handle and closes it on every way out, exceptions included. Copying is ruled
// out because two owners would close the same handle twice.
class RegistryKey {
public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_)
      RegCloseKey(key_);
  }
  // For the open and create calls to fill in. Use it once per object: a second handle would
  // overwrite the first, which would then stay open.
  HKEY* Put() { return &key_; }
  HKEY Get() const { return key_; }

private:
  HKEY key_ = nullptr;
};

// The value's hexadecimal digits (narrow or wide), decoded straight into wiped memory.
template <typename TextView> crypto::SecureBytes DecodeCode(TextView digits) {
  // Each pair of digits gives one byte, so "0A1F" at the start gives 0x0A and 0x1F. The text must
  // already be known to hold 16 hexadecimal digits: Read checks this itself, and IssuerCode
  // decodes only a text reported as found.
  crypto::SecureBytes code(GDWriteProtectionStore::kCodeBytes);
  for (std::size_t i = 0; i < code.size(); ++i)
    code[i] = static_cast<std::uint8_t>(crypto::HexToInt(digits.substr(2 * i, 2), 2));
  return code;
}

const unsigned char* AadBytes(const OleString& name) {
  return reinterpret_cast<const unsigned char*>(name.data());
}
// Counts bytes, not characters, and leaves out the closing zero. Seal and Open both use it, so the
// two sides authenticate the same bytes.
int AadLength(const OleString& name) {
  return static_cast<int>(name.size() * sizeof(OLECHAR));
}

// The value name goes into the seal as associated data, so a sealed code cannot be moved to another card.
OleString Seal(const OleString& name, const crypto::SecureBytes& code) {
  const crypto::SecureBytes key = UserProtectionKey::LoadOrCreate();
  crypto::Bytes sealed(kSealedBytes);
  // The nonce takes bytes 0 to 11, the ciphertext 12 to 19 and the tag 20 to 35; Open splits the
  // value at the same places. The nonce is drawn anew for each seal, since GCM must not use one
  // twice with the same key.
  std::uint8_t* const nonce = sealed.data();
  std::uint8_t* const cipherText = nonce + kNonceBytes;
  std::uint8_t* const tag = cipherText + code.size();
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  const bool ok =
      context && RAND_bytes(nonce, static_cast<int>(kNonceBytes)) == 1 &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, AadBytes(name), AadLength(name)) == 1 &&
      EVP_EncryptUpdate(context.get(), cipherText, &length, code.data(), static_cast<int>(code.size())) ==
          1 &&
      EVP_EncryptFinal_ex(context.get(), cipherText + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!ok)
    throw svCOM::Exception(E_FAIL);
  return OleString(kSealedPrefix) + crypto::BytesToHexW(sealed);
}

// Returns nothing for a wrong length, a missing key, altered data or a value sealed under another
// name, and Read reports them all as unusable. The value must start with the prefix, which is cut
// off unchecked.
std::optional<crypto::SecureBytes> Open(const OleString& name, OleStringView value) {
  const OleStringView digits = value.substr(kSealedPrefix.size());
  if (digits.size() != 2 * kSealedBytes || !IsHexText(digits))
    return std::nullopt;
  // Load, not LoadOrCreate: a key created now could not open a value sealed earlier.
  const std::optional<crypto::SecureBytes> key = UserProtectionKey::Load();
  if (!key)
    return std::nullopt;
  crypto::Bytes sealed = crypto::HexToBytes(digits, kSealedBytes);
  std::uint8_t* const nonce = sealed.data();
  std::uint8_t* const cipherText = nonce + kNonceBytes;
  std::uint8_t* const tag = cipherText + GDWriteProtectionStore::kCodeBytes;
  crypto::SecureBytes code(GDWriteProtectionStore::kCodeBytes);
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // The name goes in before the ciphertext, as GCM requires for associated data. Decrypted bytes
  // reach the buffer before the tag is compared, so the code may be returned only if the final
  // call succeeds.
  const bool ok =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, AadBytes(name), AadLength(name)) == 1 &&
      EVP_DecryptUpdate(context.get(), code.data(), &length, cipherText, static_cast<int>(code.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), code.data() + length, &length) == 1;
  if (!ok)
    return std::nullopt;
  return code;
}

// A REG_SZ value, up to its first zero; nothing when it is missing or of another type.
std::optional<crypto::SecureWString> QueryString(HKEY root, const OLECHAR* keyName,
                                                 const OLECHAR* valueName) {
  RegistryKey key;
  LSTATUS status = RegOpenKeyExW(root, keyName, 0, KEY_QUERY_VALUE, key.Put());
  if (status == ERROR_FILE_NOT_FOUND)
    return std::nullopt;
  if (status != ERROR_SUCCESS)
    throw svCOM::Exception(HRESULT_FROM_WIN32(status));
  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query asks only for type and size, so the buffer can be measured and values of other
  // types left unread.
  status = RegQueryValueExW(key.Get(), valueName, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND || (status == ERROR_SUCCESS && type != REG_SZ))
    return std::nullopt;
  if (status != ERROR_SUCCESS)
    throw svCOM::Exception(HRESULT_FROM_WIN32(status));
  // An empty text is no code, and so is anything this long.
  if (size > kMaxValueBytes)
    return crypto::SecureWString();
  // One character more than the value needs, because stored text may lack its closing zero; the
  // length search below relies on finding one.
  crypto::SecureWString text(size / sizeof(OLECHAR) + 1, OLESTR('\0'));
  status =
      RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
  if (status != ERROR_SUCCESS)
    throw svCOM::Exception(HRESULT_FROM_WIN32(status));
  if (type != REG_SZ)
    return std::nullopt;
  text.resize(std::char_traits<OLECHAR>::length(text.c_str()));
  return text;
}

void StoreString(const OleString& name, OleStringView text) {
  RegistryKey key;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kStoreKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, key.Put(), nullptr);
  if (status != ERROR_SUCCESS)
    throw svCOM::Exception(HRESULT_FROM_WIN32(status));
  // Copied because a view need not end with a zero, while the size written below includes one.
  const OleString data(text);
  status = RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(OLECHAR)));
  if (status != ERROR_SUCCESS)
    throw svCOM::Exception(HRESULT_FROM_WIN32(status));
}

} // namespace

// A missing value leaves the entry in its default state. The marker "?" matches neither accepted
// form and so ends up as unusable, like any other text.
GDWriteProtectionStore::Entry GDWriteProtectionStore::Read(OleStringView cid) {
  const OleString name(cid);
  const std::optional<crypto::SecureWString> value = QueryString(HKEY_CURRENT_USER, kStoreKey, name.c_str());
  Entry entry;
  if (!value)
    return entry;
  const OleStringView text(value->data(), value->size());
  // A plain code is accepted with sealed left false, which tells the caller that it is not yet
  // stored in sealed form.
  if (text.size() == 2 * kCodeBytes && IsHexText(text)) {
    entry.code = DecodeCode(text);
    entry.state = State::Code;
  } else if (text.substr(0, kSealedPrefix.size()) == kSealedPrefix) {
    std::optional<crypto::SecureBytes> code = Open(name, text);
    entry.state = code ? State::Code : State::Unusable;
    entry.sealed = code.has_value();
    if (code)
      entry.code = std::move(*code);
  } else {
    entry.state = State::Unusable;
  }
  return entry;
}

// The same CID text must be passed to Read later: it is both the value's name and part of what the
// tag covers.
void GDWriteProtectionStore::StoreCode(OleStringView cid, const crypto::SecureBytes& code) {
  const OleString name(cid);
  StoreString(name, Seal(name, code));
}

void GDWriteProtectionStore::StoreUnknownMarker(OleStringView cid) {
  StoreString(OleString(cid), kUnknownMarker);
}

// Only a missing code gives an empty result. A malformed one or one left in the hive throws
// E_FAIL, and the remaining states throw E_ACCESSDENIED, so a caller can tell a code that is
// absent from one that may not be used.
std::optional<crypto::SecureBytes> GDWriteProtectionStore::IssuerCode() {
  const IssuerCodeSource::Result stored = IssuerCodeSource::Read();
  switch (stored.state) {
  case IssuerCodeSource::State::Missing:
    return std::nullopt;
  case IssuerCodeSource::State::Found:
    return DecodeCode(std::string_view(stored.text));
  case IssuerCodeSource::State::Malformed:
  case IssuerCodeSource::State::LeftInHive:
    throw svCOM::Error(E_FAIL, IssuerCodeSource::Explain(stored.state).c_str());
  default:
    throw svCOM::Error(E_ACCESSDENIED, IssuerCodeSource::Explain(stored.state).c_str());
  }
}

} // namespace zev::cards
