#include "sim/CardBytes.h"

#include <iterator>
#include <stdexcept>

#include <zev/Hex.h>

namespace zev::sim {

std::string ToHex(const Bytes& bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  hex::Encode(bytes, std::back_inserter(text));
  return text;
}

std::string ToHex16(std::uint16_t value) {
  return ToHex({static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

Bytes FromHex(std::string_view text) {
  if (text.size() % 2 != 0)
    throw std::invalid_argument("odd number of hex digits");
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  if (!hex::Decode(text, std::back_inserter(bytes)))
    throw std::invalid_argument("not a hex digit in '" + std::string(text) + "'");
  return bytes;
}

Bytes PackBcd(std::string_view digits) {
  Bytes bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int hi = digits[i] - '0';
    // An odd count is filled up with F: "123" becomes 12 3F.
    int lo = i + 1 < digits.size() ? digits[i + 1] - '0' : 0x0F;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

char LuhnCheckDigit(std::string_view digits) {
  int sum = 0;
  // The missing check digit will stand rightmost, so doubling starts with the last digit given.
  // For "18", 8 doubles to 16 and counts 7, plus 1 makes 8, and the check digit is 2.
  bool twice = true;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
    int d = *it - '0';
    if (twice)
      d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  // The outer % 10 turns a 10 into 0 when the sum is already a multiple of ten.
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// An empty text passes, so callers that need at least one digit must check the length too.
bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

Bytes TextField(std::string_view text, std::size_t width) {
  Bytes field(width, 0x20);
  for (std::size_t i = 0; i < text.size() && i < width; ++i)
    field[i] = static_cast<std::uint8_t>(text[i]);
  return field;
}

void Put(Bytes& target, std::size_t offset, const Bytes& bytes) {
  if (target.size() < offset + bytes.size())
    target.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), target.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes BigEndian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::uint32_t ReadBigEndian32(const Bytes& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Reading stops at the end of the data: with only 01 02 left the result is 0x0102, and with
  // nothing left it is 0.
  for (std::size_t i = offset; i < offset + 4 && i < bytes.size(); ++i)
    value = value << 8 | bytes[i];
  return value;
}

std::optional<std::vector<Tlv>> ParseSimpleTlvs(const Bytes& data) {
  std::vector<Tlv> tlvs;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (pos + 2 > data.size())
      return std::nullopt;
    std::uint8_t tag = data[pos];
    std::size_t length = data[pos + 1];
    // The value must end within the data: in 80 02 AB CD, 0 + 2 + 2 = 4 just fits, while one byte
    // less gives nullopt. Empty data give an empty list.
    if (length >= 0x80 || pos + 2 + length > data.size())
      return std::nullopt;
    auto first = data.begin() + static_cast<std::ptrdiff_t>(pos + 2);
    tlvs.push_back({tag, Bytes(first, first + static_cast<std::ptrdiff_t>(length))});
    pos += 2 + length;
  }
  return tlvs;
}

void AppendTlv(Bytes& target, std::uint8_t tag, const Bytes& value) {
  target.push_back(tag);
  // The length has one byte, and ParseSimpleTlvs accepts a value only below 0x80 bytes.
  target.push_back(static_cast<std::uint8_t>(value.size()));
  target.insert(target.end(), value.begin(), value.end());
}

// Returns the first match for a repeated tag. The pointer leads into tlvs and is valid only while
// that vector is unchanged.
const Tlv* FindTag(const std::vector<Tlv>& tlvs, std::uint8_t tag) {
  for (const Tlv& tlv : tlvs)
    if (tlv.tag == tag)
      return &tlv;
  return nullptr;
}

Bytes PublicKeyEntry(const PublicKeyLayout& layout, std::uint8_t reference, bool signature,
                     std::uint8_t flags, const Bytes& modulus) {
  const auto use = static_cast<std::uint8_t>(signature ? 0x08 : 0x02);
  const auto modulusBytes = static_cast<std::uint8_t>(modulus.size());
  const auto exponentBytes = static_cast<std::uint8_t>(layout.exponent.size());
  const auto room = static_cast<std::uint8_t>(layout.modulusRoom - modulus.size());
  Bytes entry{reference,     0x00,          layout.length, layout.secondLength,
              0x0F,          0x80,          flags,         use,
              0x80,          layout.length, 0x08,          0x01,
              0x01,          0x10,          modulusBytes,  0x13,
              exponentBytes, 0x00,          room,          reference};
  entry.reserve(layout.entryLength);
  entry.insert(entry.end(), modulus.begin(), modulus.end());
  entry.insert(entry.end(), layout.exponent.begin(), layout.exponent.end());
  entry.resize(layout.entryLength, 0x00);
  return entry;
}

} // namespace zev::sim
