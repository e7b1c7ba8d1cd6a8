// A generated RSA key (exponent 65537) with libcrypto's raw public and private operations, as the
// reference the module's own public operation is checked against.
#pragma once

#include <memory>

#include <openssl/evp.h>

#include "crypto/HexCodec.h"
#include "crypto/OpenSslHandles.h"

namespace zev::crypto::test {

class RsaTestKey {
public:
  // One key per (bits, slot), generated on first use and kept for the whole test program.
  static const RsaTestKey& Shared(unsigned bits, int slot = 0);

  explicit RsaTestKey(unsigned bits);

  std::size_t Length() const { return modulus_.size(); }
  const Bytes& Modulus() const { return modulus_; }
  // value^e mod n and value^d mod n, without padding; value must be below the modulus.
  Bytes PublicRaw(const Bytes& value) const;
  Bytes PrivateRaw(const Bytes& value) const;
  // A random value below the modulus.
  Bytes RandomBelowModulus() const;

private:
  std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>> key_;
  Bytes modulus_;
};

} // namespace zev::crypto::test
