// The RSA public-key operations the module does in software (exponent 65537, moduli up to 256
// bytes), over big-endian byte strings of a stated length L.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "HexCodec.h"

namespace zev::crypto {

inline constexpr std::size_t kMaxModulusBytes = 256;
inline constexpr std::size_t kDigestBytes = 20;

// input^65537 mod modulus, as L bytes; an input not below the modulus is reduced first.
// Throws std::invalid_argument for L of 0 or above kMaxModulusBytes and for a zero modulus, which
// callers never pass; keys are checked before they get here.
Bytes RsaPublicOperation(std::size_t L, const std::uint8_t* modulus, const std::uint8_t* input);

// PKCS #1 v1.5 block type 2 of k bytes; nullopt when n > k - 11 or the random source fails.
std::optional<Bytes> Pkcs1Type2Pad(std::size_t k, const std::uint8_t* data, std::size_t n);

// The ISO/IEC 9796-1 representative of a 20-byte digest for a kbits-bit representative, L bytes.
// Throws std::invalid_argument unless 40 <= L <= kMaxModulusBytes and 1 <= kbits <= 8 * L.
Bytes Iso9796Representative(const std::uint8_t* digest, std::size_t L, std::size_t kbits);

// Good when signature^65537 mod modulus, or modulus minus that value, is the representative for
// the modulus' bit length - 1. A modulus the check cannot apply to (zero, L outside 40..256,
// fewer than 2 bits) gives bad.
bool VerifyIso9796Signature(const std::uint8_t* digest, std::size_t L, const std::uint8_t* modulus,
                            const std::uint8_t* signature);
// Good when the last 20 bytes of signature^65537 mod modulus are the digest; the leading bytes
// are not examined. A zero modulus or L outside 20..256 gives bad.
bool VerifyDigestSuffix(const std::uint8_t* digest, std::size_t L, const std::uint8_t* modulus,
                        const std::uint8_t* signature);

} // namespace zev::crypto
