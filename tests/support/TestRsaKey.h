// A fresh RSA key for tests of the software operations: the module only holds public moduli, so
// the private half is what lets a test decrypt a cryptogram or sign a representative.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace zev::test {

class TestRsaKey {
public:
  explicit TestRsaKey(unsigned bits) : bytes_(bits / 8) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
    if (!key || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_) ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d_))
      throw std::runtime_error("RSA key generation failed");
  }
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;
  ~TestRsaKey() {
    BN_free(n_);
    BN_clear_free(d_);
  }

  std::vector<std::uint8_t> Modulus() const { return ToBytes(n_); }
  // input^d mod n, big-endian in the modulus' length.
  std::vector<std::uint8_t> PrivateOperation(const std::vector<std::uint8_t>& input) const {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> x(
        BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> y(BN_new(), BN_free);
    BN_mod_exp(y.get(), x.get(), d_, n_, ctx.get());
    return ToBytes(y.get());
  }
  unsigned Bits() const { return static_cast<unsigned>(BN_num_bits(n_)); }

private:
  std::vector<std::uint8_t> ToBytes(const BIGNUM* value) const {
    std::vector<std::uint8_t> bytes(bytes_);
    BN_bn2binpad(value, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }

  std::size_t bytes_;
  BIGNUM* n_ = nullptr;
  BIGNUM* d_ = nullptr;
};

} // namespace zev::test
