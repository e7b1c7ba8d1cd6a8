// Signatures with ISO/IEC 9796-1 message redundancy, as the Orlanet and GD cards compute them
// over a 20-byte hash.
#pragma once

#include <optional>

#include "sim/RsaKey.h"

namespace zev::sim {

class Iso9796Signer {
public:
  // The representative of the hash for the key's modulus: the hash repeated from the right with
  // shadow bytes, the start of the rightmost copy marked, the top bit of (bits - 1) set and the
  // last nibble 6.
  static Bytes Representative(const Bytes& hash, const RsaKey& key);
  // min(IR^d, n - IR^d) as Size() bytes; nullopt for a hash not of 20 bytes.
  static std::optional<Bytes> Sign(const RsaKey& key, const Bytes& hash);
};

} // namespace zev::sim
