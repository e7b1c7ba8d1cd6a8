/*
 * Makes an RSA key with OpenSSL, keeps only its modulus and private exponent, and computes with
 * them directly, adding no padding of its own to the input.
 */
#include "RsaKeyPair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace zev::tools {

void RsaKeyPair::Free::operator()(BIGNUM* number) const {
  // Wipes the number before freeing it, as d_ and the intermediate values are released here too.
  BN_clear_free(number);
}

RsaKeyPair RsaKeyPair::Generate(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)),
                                                          &EVP_PKEY_free);
  // Both start as null so that OpenSSL allocates them, and so that the error path can free them
  // whichever call failed.
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  if (!key || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d)) {
    BN_free(n);
    BN_clear_free(d);
    throw std::runtime_error("OpenSSL could not make an RSA key");
  }
  return RsaKeyPair(n, d);
}

std::size_t RsaKeyPair::Size() const {
  return static_cast<std::size_t>(BN_num_bytes(n_.get()));
}

Bytes RsaKeyPair::Modulus() const {
  Bytes modulus(Size());
  BN_bn2binpad(n_.get(), modulus.data(), static_cast<int>(modulus.size()));
  return modulus;
}

Bytes RsaKeyPair::PrivateOperation(const Bytes& input) const {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
  std::unique_ptr<BIGNUM, Free> x(BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr));
  std::unique_ptr<BIGNUM, Free> y(BN_new());
  if (!context || !x || !y || !BN_mod_exp(y.get(), x.get(), d_.get(), n_.get(), context.get()))
    throw std::runtime_error("OpenSSL could not compute with the private key");
  // A result with fewer bytes than the modulus gets leading zeros, so the length is the same for
  // each input.
  Bytes output(Size());
  BN_bn2binpad(y.get(), output.data(), static_cast<int>(output.size()));
  return output;
}

} // namespace zev::tools
