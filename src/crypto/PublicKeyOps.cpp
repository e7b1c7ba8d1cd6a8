/*
 * Carries out RSA public-key work on big-endian byte strings: raw exponentiation, encryption
 * padding and two ways of checking a signature over a 20-byte digest. Both verifiers screen the
 * modulus first, run RsaPublicOperation and compare its fixed-length result.
 * VerifyIso9796Signature compares the whole block with one built by Iso9796Representative,
 * VerifyDigestSuffix just the end. The one state kept between calls is the thread's
 * MontgomeryCache.
 */
#include "PublicKeyOps.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <openssl/rand.h>

#include "MontgomeryCache.h"
#include "OpenSslHandles.h"

namespace zev::crypto {

namespace {

// Binary 1 followed by fifteen zeros and a 1, so the exponentiation takes sixteen squarings and
// one multiplication.
constexpr BN_ULONG kPublicExponent = 65537;
// Twenty message bytes and their twenty shadow bytes.
constexpr std::size_t kMinIso9796Bytes = 2 * kDigestBytes;
// Indexed by a nibble's value; Shadow looks up the two halves of a byte separately.
constexpr std::uint8_t kNibblePermutation[16] = {0xE, 0x3, 0x5, 0x8, 0x9, 0x4, 0x2, 0xF,
                                                 0x0, 0xD, 0xB, 0x6, 0x7, 0xA, 0xC, 0x1};

// Turns libcrypto's null return into bad_alloc, so the BigNum handles built from it are never
// empty.
template <typename T> T* Allocated(T* p) {
  if (!p)
    throw std::bad_alloc();
  return p;
}

void Check(int ok) {
  if (!ok)
    throw std::runtime_error("big-number operation failed");
}

BigNum ToBigNum(const std::uint8_t* bytes, std::size_t size) {
  return BigNum(Allocated(BN_bin2bn(bytes, static_cast<int>(size), nullptr)));
}

bool IsZero(const std::uint8_t* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// The length is tested before IsZero reads the bytes. Passing this test also means
// RsaPublicOperation will not throw invalid_argument.
bool UsableModulus(std::size_t L, std::size_t minimum, const std::uint8_t* modulus) {
  return L >= minimum && L <= kMaxModulusBytes && !IsZero(modulus, L);
}

// Counts from the highest set bit: {0x01, 0x00} has its top bit in byte 0, giving 1 * 8 + 1 = 9.
// All-zero input gives 0.
std::size_t BitLength(const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] == 0)
      continue;
    std::size_t bits = 8;
    for (std::uint8_t top = 0x80; !(bytes[i] & top); top >>= 1)
      --bits;
    return (size - i - 1) * 8 + bits;
  }
  return 0;
}

// a - b for big-endian L-byte values with a >= b.
Bytes Subtract(const std::uint8_t* a, const Bytes& b) {
  Bytes difference(b.size());
  int borrow = 0;
  // Works from the last byte up, carrying the borrow: {0x02, 0x00} - {0x00, 0x01} gives 0xFF with
  // a borrow, then 2 - 0 - 1 = 0x01.
  for (std::size_t i = b.size(); i-- > 0;) {
    int d = a[i] - b[i] - borrow;
    borrow = d < 0;
    difference[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return difference;
}

std::uint8_t Shadow(std::uint8_t b) {
  return static_cast<std::uint8_t>(kNibblePermutation[b >> 4] << 4 | kNibblePermutation[b & 0x0F]);
}

} // namespace

Bytes RsaPublicOperation(std::size_t L, const std::uint8_t* modulus, const std::uint8_t* input) {
  if (L == 0 || L > kMaxModulusBytes)
    throw std::invalid_argument("RSA modulus length out of range");
  if (IsZero(modulus, L))
    throw std::invalid_argument("RSA modulus is zero");

  MontgomeryCache& cache = MontgomeryCache::ForThisThread();
  BN_CTX* ctx = cache.Context();
  BigNum n = ToBigNum(modulus, L);
  BigNum x = ToBigNum(input, L);
  BigNum e(Allocated(BN_new()));
  BigNum result(Allocated(BN_new()));
  Check(BN_set_word(e.get(), kPublicExponent));
  if (BN_is_odd(n.get())) {
    // The cached Montgomery context belongs to this thread and is used up before anything else can
    // ask the cache for another modulus.
    Check(BN_mod_exp_mont(result.get(), x.get(), e.get(), n.get(), ctx, cache.For(n.get())));
  } else {
    // Montgomery reduction needs an odd modulus; no real key has an even one.
    Check(BN_mod_exp(result.get(), x.get(), e.get(), n.get(), ctx));
  }

  Bytes out(L);
  // Pads with leading zeros to exactly L bytes. The result is below the modulus, so it fits, and
  // callers can compare it byte by byte.
  Check(BN_bn2binpad(result.get(), out.data(), static_cast<int>(L)) == static_cast<int>(L));
  return out;
}

std::optional<Bytes> Pkcs1Type2Pad(std::size_t k, const std::uint8_t* data, std::size_t n) {
  if (n + 11 > k)
    return std::nullopt;
  // Layout is 00 02, padding, 00, data. With k = 128 and n = 16 the padding is 109 bytes; the
  // check above leaves at least 8.
  const std::size_t paddingLength = k - n - 3;
  Bytes block(k, 0);
  block[1] = 0x02;
  std::uint8_t* padding = block.data() + 2;
  if (RAND_bytes(padding, static_cast<int>(paddingLength)) != 1)
    return std::nullopt;
  for (std::size_t i = 0; i < paddingLength; ++i) {
    // A zero would end the padding early for whoever unpads the block, so each zero byte is drawn
    // again until it is not.
    while (padding[i] == 0) {
      if (RAND_bytes(&padding[i], 1) != 1)
        return std::nullopt;
    }
  }
  std::copy(data, data + n, block.end() - static_cast<std::ptrdiff_t>(n));
  return block;
}

Bytes Iso9796Representative(const std::uint8_t* digest, std::size_t L, std::size_t kbits) {
  if (L < kMinIso9796Bytes || L > kMaxModulusBytes)
    throw std::invalid_argument("representative length out of range");
  if (kbits == 0 || kbits > 8 * L)
    throw std::invalid_argument("representative bit length out of range");

  Bytes ir(L, 0);
  // Fills from the end in pairs of shadow byte and digest byte, starting with the digest's last
  // byte and repeating the digest every 20 pairs. With an odd L the first byte stays 0.
  for (std::size_t i = 0; i < L / 2; ++i) {
    const std::uint8_t b = digest[kDigestBytes - 1 - i % kDigestBytes];
    ir[L - 1 - 2 * i] = b;
    ir[L - 2 - 2 * i] = Shadow(b);
  }
  // Lands on the shadow of digest[0] in the first repetition, which marks where the message
  // begins.
  ir[L - kMinIso9796Bytes] ^= 0x01;

  const std::size_t t = (kbits + 7) / 8;
  const std::size_t r = kbits % 8;
  std::fill(ir.begin(), ir.end() - static_cast<std::ptrdiff_t>(t), 0);
  std::uint8_t& top = ir[L - t];
  // Cuts the value to kbits bits and sets the highest of them. For kbits = 1023, r is 7: the mask
  // is 0x7F and the bit set is 0x40.
  top &= r == 0 ? 0xFF : static_cast<std::uint8_t>((1u << r) - 1);
  top |= r == 0 ? 0x80 : static_cast<std::uint8_t>(1u << (r - 1));

  // Moves the low nibble up and ends the block in 6: 0xAB becomes 0xB6.
  ir[L - 1] = static_cast<std::uint8_t>((ir[L - 1] << 4) & 0xFF) | 0x06;
  return ir;
}

bool VerifyIso9796Signature(const std::uint8_t* digest, std::size_t L, const std::uint8_t* modulus,
                            const std::uint8_t* signature) {
  if (!UsableModulus(L, kMinIso9796Bytes, modulus))
    return false;
  const std::size_t bits = BitLength(modulus, L);
  // A modulus of 1 would ask for a representative of 0 bits, which Iso9796Representative rejects
  // by throwing.
  if (bits < 2)
    return false;

  const Bytes ir = Iso9796Representative(digest, L, bits - 1);
  const Bytes x = RsaPublicOperation(L, modulus, signature);
  // x is already reduced below the modulus, as Subtract requires.
  return x == ir || Subtract(modulus, x) == ir;
}

bool VerifyDigestSuffix(const std::uint8_t* digest, std::size_t L, const std::uint8_t* modulus,
                        const std::uint8_t* signature) {
  if (!UsableModulus(L, kDigestBytes, modulus))
    return false;
  const Bytes x = RsaPublicOperation(L, modulus, signature);
  // L is at least kDigestBytes here, so the start of the suffix lies inside x.
  return std::equal(digest, digest + kDigestBytes, x.end() - static_cast<std::ptrdiff_t>(kDigestBytes));
}

} // namespace zev::crypto
