// An RSA key pair made on the spot (public exponent 65537), as a bank would hold it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

typedef struct bignum_st BIGNUM;

namespace zev::tools {

using Bytes = std::vector<std::uint8_t>;

class RsaKeyPair {
public:
  // Throws std::runtime_error when OpenSSL fails.
  static RsaKeyPair Generate(int bits);

  std::size_t Size() const;
  // Big-endian, Size() bytes.
  Bytes Modulus() const;
  // input^d mod n as Size() bytes.
  Bytes PrivateOperation(const Bytes& input) const;

private:
  struct Free {
    void operator()(BIGNUM* number) const;
  };
  RsaKeyPair(BIGNUM* n, BIGNUM* d) : n_(n), d_(d) {}
  std::unique_ptr<BIGNUM, Free> n_;
  std::unique_ptr<BIGNUM, Free> d_;
};

} // namespace zev::tools
