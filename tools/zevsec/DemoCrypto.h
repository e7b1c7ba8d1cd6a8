// The bank's and the checker's side of the demo, in software with OpenSSL: the formats the card
// kinds use for signatures (ISO/IEC 9796-1 on Orlanet and GD cards, PKCS #1 v1.5 with a SHA-1
// DigestInfo on ZKA cards) and for session keys (a zero-padded block on Orlanet and GD cards,
// PKCS #1 v1.5 block type 2 on ZKA cards).
#pragma once

#include <string>

#include "RsaKeyPair.h"

namespace zev::tools {

class DemoCrypto {
public:
  // input^65537 mod modulus, as many bytes as the modulus.
  static Bytes PublicOperation(const Bytes& modulus, const Bytes& input);

  // The ISO/IEC 9796-1 representative of a hash for a modulus of that many bytes (bits 8n).
  static Bytes Iso9796Representative(const Bytes& hash, std::size_t modulusBytes);
  static Bytes SignIso9796(const RsaKeyPair& key, const Bytes& hash);
  static bool VerifyIso9796(const Bytes& modulus, const Bytes& hash, const Bytes& signature);

  // 00 01 FF.. 00 DigestInfo(SHA-1) hash.
  static Bytes Pkcs1Sha1Block(const Bytes& hash, std::size_t modulusBytes);
  static bool VerifyPkcs1Sha1(const Bytes& modulus, const Bytes& hash, const Bytes& signature);

  // 00 02 random non-zero bytes 00 data.
  static Bytes Pkcs1Type2Block(const Bytes& data, std::size_t modulusBytes);
  // data right-aligned in zeros.
  static Bytes ZeroPaddedBlock(const Bytes& data, std::size_t modulusBytes);

  static Bytes RandomBytes(std::size_t count);
  static std::string Hex(const Bytes& bytes);
  // Throws std::invalid_argument for text that is not an even number of hex digits.
  static Bytes FromHex(const std::string& hex);
};

} // namespace zev::tools
