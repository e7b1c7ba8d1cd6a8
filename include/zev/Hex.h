// Hexadecimal digits <-> bytes: the one encoder and digit reader every part of the project uses.
// Header-only and free of other project headers, so the platform layer can use it as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace zev::hex {

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerDigits[] = "0123456789abcdef";

// Two digits per byte, high nibble first, written through `out` (any output iterator whose
// element a char converts to); returns the iterator past the last digit.
template <typename Out>
constexpr Out Encode(std::span<const std::uint8_t> bytes, Out out, bool lowerCase = false) {
  const char* digits = lowerCase ? kLowerDigits : kUpperDigits;
  for (std::uint8_t byte : bytes) {
    *out++ = digits[byte >> 4];
    *out++ = digits[byte & 0x0F];
  }
  return out;
}

// The value of one digit (0-9, a-f, A-F), or -1 for any other character or code unit.
constexpr int DigitValue(std::uint32_t c) {
  if (c >= '0' && c <= '9')
    return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Whether every unit of `text` (any range of character units) is a digit; the empty text is.
template <typename Text> constexpr bool AllDigits(const Text& text) {
  for (auto c : text)
    if (DigitValue(static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c))) < 0)
      return false;
  return true;
}

// Whole bytes of digits from `text` (any range of character units) into `out`; false, with
// `out` partly written, for an odd count or a unit that is no digit.
template <typename Text, typename Out> constexpr bool Decode(const Text& text, Out out) {
  if (std::size(text) % 2 != 0)
    return false;
  for (auto it = std::begin(text); it != std::end(text);) {
    const int high = DigitValue(static_cast<std::uint32_t>(*it++));
    const int low = DigitValue(static_cast<std::uint32_t>(*it++));
    if (high < 0 || low < 0)
      return false;
    *out++ = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

} // namespace zev::hex
