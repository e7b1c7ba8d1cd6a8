/*
 * Wraps an OpenSSL key pair for generation, PEM storage, private-key operations and a self-signed
 * certificate. Generate and FromPem pass a raw EVP_PKEY to the private constructor, and from there
 * the unique_ptr owns it, which makes RsaKey movable but not copyable. The private operations run
 * through RawPrivate and report failure as nullopt, while failures in creating, reading or writing
 * keys and certificates throw std::runtime_error.
 */
#include "sim/RsaKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace zev::sim {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every way out of a function, exceptions
// included.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The steps follow OpenSSL's order: the context is initialised for signing or deciphering before
// the padding can be set. The size argument is the room for the output.
std::optional<Bytes> RawPrivate(EVP_PKEY* key, const Bytes& input, int padding, std::size_t size, bool sign) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx)
    return std::nullopt;
  if ((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
    return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
    return std::nullopt;
  Bytes output(size);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, to which
  // the output is then cut.
  std::size_t length = output.size();
  int rc = sign ? EVP_PKEY_sign(ctx.get(), output.data(), &length, input.data(), input.size())
                : EVP_PKEY_decrypt(ctx.get(), output.data(), &length, input.data(), input.size());
  if (rc <= 0)
    return std::nullopt;
  output.resize(length);
  return output;
}

} // namespace

void RsaKey::Free::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

RsaKey RsaKey::Generate(int bits) {
  // The bit count travels through a variadic argument that OpenSSL reads as size_t, so the cast is
  // required.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (!key)
    throw std::runtime_error("RSA key generation failed");
  return RsaKey(key);
}

RsaKey RsaKey::FromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key)
    throw std::runtime_error("not a private key");
  // Ownership passes to result before the type check, so the throw below still frees the key.
  RsaKey result(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    throw std::runtime_error("not an RSA key");
  return result;
}

std::string RsaKey::ToPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write the private key");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory of the BIO, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

int RsaKey::Bits() const {
  return EVP_PKEY_get_bits(key_.get());
}

Bytes RsaKey::Modulus() const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &raw) != 1)
    throw std::runtime_error("cannot read the modulus");
  // OpenSSL allocated this number for the caller, who has to free it.
  std::unique_ptr<BIGNUM, BnFree> n(raw);
  Bytes modulus(Size());
  // Pads with leading zeros to the full key size, so the length does not depend on the value.
  BN_bn2binpad(n.get(), modulus.data(), static_cast<int>(modulus.size()));
  return modulus;
}

std::optional<Bytes> RsaKey::PrivateOperation(const Bytes& input) const {
  if (input.size() != Size())
    return std::nullopt;
  return RawPrivate(key_.get(), input, RSA_NO_PADDING, Size(), false);
}

std::optional<Bytes> RsaKey::Pkcs1Sign(const Bytes& data) const {
  // Type 1 padding takes at least 11 bytes: 00 01, eight FF and a 00. A 768-bit key of 96 bytes
  // can thus sign up to 85 bytes.
  if (data.empty() || data.size() + 11 > Size())
    return std::nullopt;
  return RawPrivate(key_.get(), data, RSA_PKCS1_PADDING, Size(), true);
}

std::optional<Bytes> RsaKey::Pkcs1Decipher(const Bytes& cryptogram) const {
  // Unpadded by hand: the result must not depend on the library's implicit-rejection policy.
  auto block = PrivateOperation(cryptogram);
  if (!block || block->size() < 11 || (*block)[0] != 0x00 || (*block)[1] != 0x02)
    return std::nullopt;
  // The first zero after 00 02 ends the random padding. It may not come before index 10, as the
  // padding needs 8 bytes. With 96 bytes and a separator at 10, 85 bytes of message remain; a
  // separator in the last byte gives an empty message, not nullopt.
  std::size_t separator = 2;
  while (separator < block->size() && (*block)[separator] != 0x00)
    ++separator;
  if (separator == block->size() || separator < 10)
    return std::nullopt;
  return Bytes(block->begin() + static_cast<std::ptrdiff_t>(separator + 1), block->end());
}

Bytes RsaKey::SelfSignedCertificate(const std::string& commonName) const {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert)
    throw std::runtime_error("cannot create a certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  Bytes serial = Modulus();
  // The first 8 bytes of the modulus serve as serial number, so the same key gets the same one
  // each time.
  std::unique_ptr<BIGNUM, BnFree> serialNumber(BN_bin2bn(serial.data(), 8, nullptr));
  BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now for 4 * 365 = 1460 days.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 4L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key_.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject, so the name must be complete by now. Signing comes last
  // because the signature covers all the fields set above.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign the certificate");
  int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0)
    throw std::runtime_error("cannot encode the certificate");
  Bytes der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the written bytes, hence a separate variable. The
  // earlier call with nullptr only measured the length.
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

} // namespace zev::sim
