/*
 * Builds padded RSA blocks and checks signatures, with OpenSSL big numbers for the public half and
 * RsaKeyPair for the private half. Both verifiers rebuild the expected block from the hash and
 * compare it whole with what PublicOperation yields, so no padding is parsed. Numbers travel as
 * big-endian byte strings as long as the modulus, and nothing is kept between calls.
 */
#include "DemoCrypto.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <zev/Hex.h>

namespace zev::tools {

namespace {

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Number ToNumber(const Bytes& bytes) {
  return Number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_free);
}

// Pads with zeros on the left: 5 with size 4 gives 00 00 00 05. The block comparisons rely on this
// fixed width.
Bytes ToBytes(const BIGNUM* number, std::size_t size) {
  Bytes bytes(size);
  if (BN_bn2binpad(number, bytes.data(), static_cast<int>(size)) < 0)
    throw std::runtime_error("number too long");
  return bytes;
}

// The nibble permutation of ISO/IEC 9796-1 that forms the shadow of a byte.
constexpr std::uint8_t kShadow[16] = {0xE, 0x3, 0x5, 0x8, 0x9, 0x4, 0x2, 0xF,
                                      0x0, 0xD, 0xB, 0x6, 0x7, 0xA, 0xC, 0x1};

const Bytes kSha1DigestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

} // namespace

Bytes DemoCrypto::PublicOperation(const Bytes& modulus, const Bytes& input) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
  Number n = ToNumber(modulus), x = ToNumber(input), e(BN_new(), &BN_free), y(BN_new(), &BN_free);
  if (!context || !n || !x || !e || !y || !BN_set_word(e.get(), 65537) ||
      !BN_mod_exp(y.get(), x.get(), e.get(), n.get(), context.get()))
    throw std::runtime_error("OpenSSL could not compute with the public key");
  return ToBytes(y.get(), modulus.size());
}

Bytes DemoCrypto::Iso9796Representative(const Bytes& hash, std::size_t modulusBytes) {
  // The representative has one bit less than the modulus: 8n - 1 bits in n bytes.
  const std::size_t length = modulusBytes;
  // 128 bytes give 1036 / 16 = 64 pairs of shadow and data byte. An odd length of 97 gives 49, one
  // more than fits, and the second loop condition drops it.
  const std::size_t pairs = (8 * modulusBytes - 1 + 13) / 16;
  const std::size_t z = hash.size();
  Bytes block(length, 0);
  for (std::size_t i = 0; i < pairs && 2 * i + 2 <= length; ++i) {
    // Counts back from the last hash byte and starts over after z pairs; z is a divisor, so the
    // hash must not be empty.
    const std::uint8_t value = hash[z - 1 - (i % z)];
    block[length - 1 - 2 * i] = value;
    block[length - 2 - 2 * i] = static_cast<std::uint8_t>(kShadow[value >> 4] << 4 | kShadow[value & 0x0F]);
  }
  block[length - 2 * z] ^= 0x01; // marks where the rightmost copy of the hash starts
  // Top bit clear, next bit set: the value stays below a modulus whose own top bit is set.
  block[0] = static_cast<std::uint8_t>((block[0] & 0x7F) | 0x40);
  // The low nibble moves up and 6 takes its place, so A7 becomes 76.
  block[length - 1] = static_cast<std::uint8_t>(block[length - 1] << 4 | 0x06);
  return block;
}

Bytes DemoCrypto::SignIso9796(const RsaKeyPair& key, const Bytes& hash) {
  const Bytes modulus = key.Modulus();
  const Bytes s = key.PrivateOperation(Iso9796Representative(hash, modulus.size()));
  // The public exponent is odd, so n - s gives n minus the representative. Either root can
  // therefore stand for the signature, and the smaller one is returned.
  Number n = ToNumber(modulus), sn = ToNumber(s), rest(BN_new(), &BN_free);
  BN_sub(rest.get(), n.get(), sn.get());
  return ToBytes(BN_cmp(rest.get(), sn.get()) < 0 ? rest.get() : sn.get(), modulus.size());
}

bool DemoCrypto::VerifyIso9796(const Bytes& modulus, const Bytes& hash, const Bytes& signature) {
  if (signature.size() > modulus.size())
    return false;
  const Bytes v = PublicOperation(modulus, signature);
  Bytes representative = v;
  // The representative is even and n is odd, so n minus it is odd and cannot end in 6. Any other
  // ending is therefore taken as the second root and subtracted from n.
  if ((v.back() & 0x0F) != 0x06) {
    Number n = ToNumber(modulus), vn = ToNumber(v), rest(BN_new(), &BN_free);
    BN_sub(rest.get(), n.get(), vn.get());
    representative = ToBytes(rest.get(), modulus.size());
  }
  return representative == Iso9796Representative(hash, modulus.size());
}

Bytes DemoCrypto::Pkcs1Sha1Block(const Bytes& hash, std::size_t modulusBytes) {
  Bytes block(modulusBytes, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  // A 20-byte hash makes the tail 35: in 128 bytes, FF fills 2 to 91, the zero is at 92 and the
  // hash starts at 108.
  const std::size_t tail = kSha1DigestInfo.size() + hash.size();
  block[modulusBytes - tail - 1] = 0x00;
  std::copy(kSha1DigestInfo.begin(), kSha1DigestInfo.end(), block.end() - static_cast<std::ptrdiff_t>(tail));
  std::copy(hash.begin(), hash.end(), block.end() - static_cast<std::ptrdiff_t>(hash.size()));
  return block;
}

bool DemoCrypto::VerifyPkcs1Sha1(const Bytes& modulus, const Bytes& hash, const Bytes& signature) {
  if (signature.size() > modulus.size())
    return false;
  return PublicOperation(modulus, signature) == Pkcs1Sha1Block(hash, modulus.size());
}

Bytes DemoCrypto::Pkcs1Type2Block(const Bytes& data, std::size_t modulusBytes) {
  Bytes block(modulusBytes, 0);
  block[1] = 0x02;
  // 16 data bytes in 128 leave 109 random bytes, at 2 to 110, and byte 111 stays zero as
  // separator. The subtraction is unsigned, so data must be at least three bytes shorter than the
  // modulus.
  const std::size_t padding = modulusBytes - data.size() - 3;
  for (std::size_t i = 0; i < padding; ++i) {
    std::uint8_t byte = 0;
    // A zero is drawn again because the first zero after the 02 ends the padding for whoever reads
    // the block.
    while (byte == 0)
      byte = RandomBytes(1)[0];
    block[2 + i] = byte;
  }
  std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
  return block;
}

Bytes DemoCrypto::ZeroPaddedBlock(const Bytes& data, std::size_t modulusBytes) {
  Bytes block(modulusBytes, 0);
  std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
  return block;
}

Bytes DemoCrypto::RandomBytes(std::size_t count) {
  Bytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random bytes");
  return bytes;
}

std::string DemoCrypto::Hex(const Bytes& bytes) {
  std::string text;
  hex::Encode(bytes, std::back_inserter(text));
  return text;
}

Bytes DemoCrypto::FromHex(const std::string& text) {
  if (text.size() % 2 != 0)
    throw std::invalid_argument("odd number of hex digits");
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  if (!hex::Decode(text, std::back_inserter(bytes)))
    throw std::invalid_argument("not a hex digit");
  return bytes;
}

} // namespace zev::tools
