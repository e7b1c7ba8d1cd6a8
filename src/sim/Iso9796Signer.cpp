/*
 * Spreads a hash and its nibble-substituted shadow over a block as long as the modulus, applies
 * the private key and returns the smaller of the result and its complement; Representative relies
 * on the size checks Sign makes before calling it.
 */
#include "sim/Iso9796Signer.h"

#include <openssl/bn.h>

#include <memory>

namespace zev::sim {

namespace {

constexpr std::uint8_t kPermutation[16] = {0xE, 0x3, 0x5, 0x8, 0x9, 0x4, 0x2, 0xF,
                                           0x0, 0xD, 0xB, 0x6, 0x7, 0xA, 0xC, 0x1};

std::uint8_t Shadow(std::uint8_t b) {
  return static_cast<std::uint8_t>(kPermutation[b >> 4] << 4 | kPermutation[b & 0x0F]);
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

} // namespace

Bytes Iso9796Signer::Representative(const Bytes& hash, const RsaKey& key) {
  const std::size_t length = key.Size();
  const std::size_t kbits = static_cast<std::size_t>(key.Bits()) - 1;
  Bytes ir(length, 0);
  for (std::size_t i = 0; i < length / 2; ++i) {
    std::uint8_t b = hash[hash.size() - 1 - i % hash.size()];
    ir[length - 1 - 2 * i] = b;
    ir[length - 2 - 2 * i] = Shadow(b);
  }
  // For 20 bytes this is the shadow at length - 40, the leftmost byte of the first copy. A shorter
  // block would put the index out of range.
  ir[length - 2 * hash.size()] ^= 0x01;
  const std::size_t t = (kbits + 7) / 8;
  const std::size_t r = kbits % 8;
  for (std::size_t i = 0; i < length - t; ++i)
    ir[i] = 0;
  // A 768-bit key gives r = 7: the first byte is masked with 0x7F and gets 0x40. With 769 bits r
  // is 0, so the byte after the cleared one gets 0x80.
  if (r == 0) {
    ir[length - t] |= 0x80;
  } else {
    ir[length - t] &= static_cast<std::uint8_t>((1u << r) - 1);
    ir[length - t] |= static_cast<std::uint8_t>(1u << (r - 1));
  }
  // A final 0xAB becomes 0xB6; the lost high nibble survives in the shadow byte.
  ir[length - 1] = static_cast<std::uint8_t>((ir[length - 1] << 4) | 0x06);
  return ir;
}

std::optional<Bytes> Iso9796Signer::Sign(const RsaKey& key, const Bytes& hash) {
  if (hash.size() != 20 || key.Size() < 2 * hash.size())
    return std::nullopt;
  auto power = key.PrivateOperation(Representative(hash, key));
  if (!power)
    return std::nullopt;
  Bytes modulus = key.Modulus();
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr s(BN_bin2bn(power->data(), static_cast<int>(power->size()), nullptr));
  BnPtr other(BN_new());
  if (!n || !s || !other || !BN_sub(other.get(), n.get(), s.get()))
    return std::nullopt;
  BIGNUM* smaller = BN_cmp(s.get(), other.get()) <= 0 ? s.get() : other.get();
  Bytes signature(key.Size());
  BN_bn2binpad(smaller, signature.data(), static_cast<int>(signature.size()));
  return signature;
}

} // namespace zev::sim
