// Byte helpers shared by the virtual cards: hex for the image file, BCD, TLV and text fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/VirtualCard.h"

namespace zev::sim {

std::string ToHex(const Bytes& bytes);
// Four digits, high byte first: a file identifier.
std::string ToHex16(std::uint16_t value);
// Throws std::invalid_argument for an odd length or a character that is no hex digit.
Bytes FromHex(std::string_view hex);

// Digits packed two per byte, high nibble first; an odd count ends with the nibble F.
Bytes PackBcd(std::string_view digits);
// The Luhn check digit of a digit string.
char LuhnCheckDigit(std::string_view digits);
bool AllDigits(std::string_view text);

// The text's bytes left-aligned in a field of width bytes filled with blanks; longer texts are cut.
Bytes TextField(std::string_view text, std::size_t width);
// Writes bytes into target at offset; the target grows if needed.
void Put(Bytes& target, std::size_t offset, const Bytes& bytes);
Bytes BigEndian32(std::uint32_t value);
std::uint32_t ReadBigEndian32(const Bytes& bytes, std::size_t offset);

// How a kind lays out a public key's description: its length bytes, the room for the modulus, the
// exponent's bytes and the whole entry's length.
struct PublicKeyLayout {
  std::uint8_t length;
  std::uint8_t secondLength;
  std::size_t modulusRoom;
  Bytes exponent;
  std::size_t entryLength;
};

// The description of a key with the given reference, use and flags: its header, the modulus, the
// exponent, zeros up to the entry's length.
Bytes PublicKeyEntry(const PublicKeyLayout& layout, std::uint8_t reference, bool signature,
                     std::uint8_t flags, const Bytes& modulus);

struct Tlv {
  std::uint8_t tag = 0;
  Bytes value;
};

// One-byte tags and one-byte lengths (below 0x80); nullopt when the data are not such a sequence.
std::optional<std::vector<Tlv>> ParseSimpleTlvs(const Bytes& data);
void AppendTlv(Bytes& target, std::uint8_t tag, const Bytes& value);
const Tlv* FindTag(const std::vector<Tlv>& tlvs, std::uint8_t tag);

} // namespace zev::sim
