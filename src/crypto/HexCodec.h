// Hexadecimal text <-> bytes. Reading never fails: bad digits count as 0, surplus digits are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/OleString.h"

namespace zev::crypto {

using Bytes = std::vector<std::uint8_t>;

// Two uppercase digits per byte, high nibble first.
std::string BytesToHex(const std::uint8_t* data, std::size_t size);
std::string BytesToHex(const Bytes& bytes);
OleString BytesToHexW(const std::uint8_t* data, std::size_t size);
OleString BytesToHexW(const Bytes& bytes);

// n bytes from digits 2i and 2i+1; a shorter text gives zero bytes for the missing digits.
Bytes HexToBytes(std::string_view text, std::size_t n);
Bytes HexToBytes(OleStringView text, std::size_t n);

// n bytes, the text's value right-aligned (leading "00" pairs skipped, an odd final digit
// ignored, the most significant n bytes kept when longer). *significant = bytes in the text.
// A null text (nullptr data) yields n zero bytes and 0.
Bytes HexToBytesRightAligned(const OLECHAR* text, std::size_t length, std::size_t n,
                             std::size_t* significant);
Bytes HexToBytesRightAligned(std::string_view text, std::size_t n, std::size_t* significant);

// Up to maxDigits digits from the start; wraps at 32 bits.
std::uint32_t HexToInt(std::string_view text, std::size_t maxDigits);
std::uint32_t HexToInt(OleStringView text, std::size_t maxDigits);

} // namespace zev::crypto
