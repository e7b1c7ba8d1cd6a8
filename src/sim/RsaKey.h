// An RSA key pair kept by a virtual card; the private half never leaves the card image.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/VirtualCard.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zev::sim {

class RsaKey {
public:
  // A fresh key with public exponent 65537. Throws std::runtime_error when OpenSSL fails.
  static RsaKey Generate(int bits);
  // Throws std::runtime_error for text that is no RSA private key.
  static RsaKey FromPem(const std::string& pem);

  std::string ToPem() const;
  int Bits() const;
  std::size_t Size() const { return static_cast<std::size_t>((Bits() + 7) / 8); }
  // Big-endian, Size() bytes.
  Bytes Modulus() const;

  // input^d mod n for an input of Size() bytes below the modulus; nullopt otherwise.
  std::optional<Bytes> PrivateOperation(const Bytes& input) const;
  // The PKCS #1 v1.5 signature block (type 1) over data, as RSA_private_encrypt forms it.
  std::optional<Bytes> Pkcs1Sign(const Bytes& data) const;
  // Deciphers and removes PKCS #1 v1.5 type 2 padding; nullopt for a cryptogram that does not
  // decipher to such a block.
  std::optional<Bytes> Pkcs1Decipher(const Bytes& cryptogram) const;
  // A self-signed X.509 certificate (DER) for this key.
  Bytes SelfSignedCertificate(const std::string& commonName) const;

  EVP_PKEY* Handle() const { return key_.get(); }

private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit RsaKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

} // namespace zev::sim
