// A host's view of the module on a virtual card: a card image in a temporary folder, a simulated
// terminal holding it, and a module object created through the class's own CreateInstance. A fresh
// object on a fresh terminal over the same image shows what the card really keeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <objbase.h>
#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "SecurityModuleFixture.h"
#include "crypto/HexCodec.h"
#include "errors/Bstr.h"
#include "module/CZEVSecurityICC.h"
#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"
#include "terminals/sim/SimulatedTerminal.h"

namespace zev::test {

// OpenSSL's view of a card's public key (exponent 65537), to check what the card computes.
class CardPublicKey {
public:
  explicit CardPublicKey(const crypto::Bytes& modulus) : key_(nullptr, EVP_PKEY_free) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
        BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1)
      key_.reset(raw);
  }

  bool Valid() const { return key_ != nullptr; }

  // data enciphered with RSA_NO_PADDING (data of the modulus' length) or RSA_PKCS1_PADDING.
  crypto::Bytes Encipher(const crypto::Bytes& data, int padding) const {
    Ctx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    crypto::Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())));
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) != 1)
      return {};
    out.resize(length);
    return out;
  }

  // A PKCS #1 v1.5 signature over a SHA-1 digest.
  bool VerifyPkcs1Sha1(const crypto::Bytes& digest, const crypto::Bytes& signature) const {
    Ctx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  }

private:
  using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The RSA modulus of a DER certificate, empty when the bytes are no certificate.
inline crypto::Bytes CertificateModulus(const crypto::Bytes& der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
  if (!certificate || cursor != der.data() + der.size())
    return {};
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate.get()), OSSL_PKEY_PARAM_RSA_N, &n) != 1)
    return {};
  crypto::Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  return modulus;
}

class VirtualCardHost : public testing::Test {
protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override {
    security.Reset();
    terminal.Reset();
    CoUninitialize();
  }

  // A card of the kind with PIN 123456, signature counter 41 and one filled contact in slot 1.
  static sim::NewCardOptions OneContactCard(sim::CardKind kind) {
    sim::NewCardOptions options;
    options.kind = kind;
    options.pin = "123456";
    options.signatureCounter = 41;
    sim::NewContact contact;
    contact.bankCode = "12030000";
    contact.userId = "USER1";
    contact.customerId = "CUSTOMER1";
    contact.commAddress = "hbci.example.de";
    contact.addressSuffix = "3000";
    options.contacts = {contact};
    return options;
  }

  // Writes a new card image in place of the last one (let go of first) and connects a new object
  // to it.
  void NewCard(const sim::NewCardOptions& options) {
    image = (registry.Path() / "card.json").string();
    security.Reset();
    terminal.Reset();
    sim::CreateCardImage(image, options, sim::BuiltInCardKinds(), sim::ExistingImage::Replace);
    Reconnect();
  }

  // A new module object on a new terminal over the same image, as a later session of the host.
  void Reconnect() {
    security.Reset();
    terminal = sim::SimulatedTerminal::Create();
    terminal->InsertCardImage(image);
    ASSERT_EQ(CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid()), S_OK);
    ComPtr<IZEVSecurityCardTerminal> cardTerminal;
    ASSERT_EQ(security.As(IID_IZEVSecurityCardTerminal, cardTerminal), S_OK);
    ASSERT_EQ(cardTerminal->put_CardTerminal(terminal.Get()), S_OK);
  }

  static void SetString(HKEY root, const std::u16string& path, const std::u16string& name,
                        const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void SetKeypadSetting(const char16_t* value) {
    SetString(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio", u"CardReaderClass2", value);
  }

  HostResult Login(const char16_t* pin, const char16_t* mediaId = u"1") {
    return Observe(security->Authenticate(Bstr(mediaId).Get(), Bstr(pin).Get()));
  }

  std::u16string Parameter(const char16_t* name) {
    Bstr value;
    const HostResult result = Observe(security->get_Parameter(Bstr(name).Get(), value.Put()));
    EXPECT_EQ(result.hr, S_OK) << Bstr(name).ToAnsi() << ": " << Bstr(result.description).ToAnsi();
    return std::u16string(value.View());
  }

  HostResult Put(const char16_t* name, const char16_t* value) {
    return Observe(security->put_Parameter(Bstr(name).Get(), Bstr(value).Get()));
  }

  std::u16string KeyAttribute(LONG keyId, LONG attributeId) {
    Bstr value;
    EXPECT_EQ(security->get_KeyAttribute(keyId, attributeId, value.Put()), S_OK)
        << "key " << keyId << " attribute " << attributeId;
    return std::u16string(value.View());
  }

  // The key's public modulus as the module reads it from the card, without leading zero bytes.
  crypto::Bytes Modulus(LONG keyId) {
    const std::u16string hex = KeyAttribute(keyId, 8);
    std::size_t significant = 0;
    crypto::Bytes bytes =
        crypto::HexToBytesRightAligned(hex.data(), hex.size(), hex.size() / 2, &significant);
    bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(significant));
    return bytes;
  }

  // The card's signature ID as a number.
  long SignatureId() { return std::stol(Bstr(Parameter(u"SignatureID")).ToAnsi()); }

  static crypto::Bytes FromHex(std::u16string_view hex) { return crypto::HexToBytes(hex, hex.size() / 2); }

  TempRegistryRoot registry;
  std::string image;
  ComPtr<sim::SimulatedTerminal> terminal;
  ComPtr<IZEVSecurity4> security;
};

} // namespace zev::test
