// Simple-TLV on card bytes: a one-byte tag, a one-byte length and the value, objects one after
// another. The reader never reads past its data; an object that would is where reading ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/HexCodec.h"

namespace zev::cards {

struct TlvObject {
  std::uint8_t Tag = 0;
  std::span<const std::uint8_t> Value;
};

class TlvReader {
public:
  explicit TlvReader(std::span<const std::uint8_t> data) : rest_(data) {}
  // The next object; nothing at the end of the data or where an object runs past it.
  std::optional<TlvObject> Next();

private:
  std::span<const std::uint8_t> rest_;
};

// The value of the first top-level object with that tag; nothing when a tag 00 or the end of what
// can be read comes first.
std::optional<std::span<const std::uint8_t>> FindTlv(std::span<const std::uint8_t> data, std::uint8_t tag);

// Appends the object; a value longer than one length byte can say throws DISP_E_OVERFLOW with
// that source and line.
void AppendTlv(crypto::Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value, const char* source,
               int line);

} // namespace zev::cards
