/*
 * Generates RSA keys and runs libcrypto's unpadded operations on them. Shared keeps its keys in a
 * map so that tests can reuse them, and each operation builds its own context from key_. A failure
 * reported to Require ends the running test with an exception.
 */
#include "RsaTestKey.h"

#include <map>
#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace zev::crypto::test {

namespace {

using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;

void Require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(what);
}

} // namespace

// A map does not move its elements, so references handed out stay valid as keys are added. It has
// no lock, so calls must not overlap.
const RsaTestKey& RsaTestKey::Shared(unsigned bits, int slot) {
  static std::map<std::pair<unsigned, int>, RsaTestKey> keys;
  auto it = keys.find({bits, slot});
  if (it == keys.end())
    it = keys.emplace(std::pair(bits, slot), RsaTestKey(bits)).first;
  return it->second;
}

RsaTestKey::RsaTestKey(unsigned bits) : key_(EVP_RSA_gen(bits)) {
  Require(key_ != nullptr, "RSA key generation");
  BIGNUM* n = nullptr;
  Require(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1, "RSA modulus");
  BigNum modulus(n);
  // Sized to the bytes the number needs, so modulus_[0] is not zero; RandomBelowModulus divides by
  // it.
  modulus_.resize(static_cast<std::size_t>(BN_num_bytes(modulus.get())));
  BN_bn2binpad(modulus.get(), modulus_.data(), static_cast<int>(modulus_.size()));
}

// Without padding, value must be exactly Length() bytes long, leading zeros included.
Bytes RsaTestKey::PublicRaw(const Bytes& value) const {
  PKeyContext ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  Require(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1,
          "RSA public context");
  Bytes out(Length());
  std::size_t outLength = out.size();
  Require(EVP_PKEY_encrypt(ctx.get(), out.data(), &outLength, value.data(), value.size()) == 1, "RSA public");
  return out;
}

// Raw decryption computes the same power as signing without padding, so the result serves as a
// signature.
Bytes RsaTestKey::PrivateRaw(const Bytes& value) const {
  PKeyContext ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  Require(ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1,
          "RSA private context");
  Bytes out(Length());
  std::size_t outLength = out.size();
  Require(EVP_PKEY_decrypt(ctx.get(), out.data(), &outLength, value.data(), value.size()) == 1,
          "RSA private");
  return out;
}

Bytes RsaTestKey::RandomBelowModulus() const {
  Bytes value(Length());
  Require(RAND_bytes(value.data(), static_cast<int>(value.size())) == 1, "random value");
  // A first byte below that of the modulus makes the whole number smaller, whatever follows: C8
  // with a modulus starting B5 becomes 13.
  value[0] = static_cast<std::uint8_t>(value[0] % modulus_[0]);
  return value;
}

} // namespace zev::crypto::test
