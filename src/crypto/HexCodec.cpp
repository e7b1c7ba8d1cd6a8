/*
 * Converts between bytes and hexadecimal text, for narrow and OLECHAR strings alike. The public
 * overloads pick the character type and forward to shared templates, so both kinds of text follow
 * the same rules. Decoding reports no errors: bad digits count as zero and the byte array has the
 * size asked for, whatever the length of the text.
 */
#include "HexCodec.h"

#include <zev/Hex.h>

#include "base/OleString.h"

namespace zev::crypto {

namespace {

// Any character that is no hexadecimal digit counts as 0.
template <typename CharT> std::uint8_t DigitValue(CharT c) {
  const int value = hex::DigitValue(static_cast<std::uint32_t>(c));
  return static_cast<std::uint8_t>(value < 0 ? 0 : value);
}

template <typename CharT> std::basic_string<CharT> ToHex(const std::uint8_t* data, std::size_t size) {
  // Sized in full beforehand, since Encode writes through a plain iterator and cannot grow the
  // string.
  std::basic_string<CharT> text(2 * size, CharT('0'));
  hex::Encode({data, size}, text.begin());
  return text;
}

template <typename CharT> Bytes FromHex(std::basic_string_view<CharT> text, std::size_t n) {
  // Missing digits stay zero and surplus text is ignored. An odd last digit fills the high half:
  // "ABC" with n = 3 gives AB C0 00.
  Bytes bytes(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t high = 2 * i;
    if (high < text.size())
      bytes[i] = static_cast<std::uint8_t>(DigitValue(text[high]) << 4);
    if (high + 1 < text.size())
      bytes[i] |= DigitValue(text[high + 1]);
  }
  return bytes;
}

template <typename CharT>
Bytes FromHexRightAligned(std::basic_string_view<CharT> text, std::size_t n, std::size_t* significant) {
  std::size_t start = 0;
  // Leading zeros go in pairs, so that the remaining digits keep their byte boundaries. "0000A1B2"
  // leaves A1 B2, which n = 4 places as 00 00 A1 B2.
  while (start + 1 < text.size() && text[start] == CharT('0') && text[start + 1] == CharT('0'))
    start += 2;
  // An odd last digit is dropped here, unlike in FromHex.
  const std::size_t m = (text.size() - start) / 2;
  if (significant)
    *significant = m;

  Bytes bytes(n, 0);
  const std::size_t kept = m < n ? m : n;
  const std::size_t offset = n - kept;
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t high = start + 2 * i;
    bytes[offset + i] = static_cast<std::uint8_t>(DigitValue(text[high]) << 4 | DigitValue(text[high + 1]));
  }
  return bytes;
}

template <typename CharT> std::uint32_t ToInt(std::basic_string_view<CharT> text, std::size_t maxDigits) {
  std::uint32_t value = 0;
  const std::size_t count = text.size() < maxDigits ? text.size() : maxDigits;
  // Past eight digits the value wraps modulo 2^32, so the last eight digits read decide the
  // result.
  for (std::size_t i = 0; i < count; ++i)
    value = value * 16 + DigitValue(text[i]);
  return value;
}

} // namespace

std::string BytesToHex(const std::uint8_t* data, std::size_t size) {
  return ToHex<char>(data, size);
}
std::string BytesToHex(const Bytes& bytes) {
  return ToHex<char>(bytes.data(), bytes.size());
}
OleString BytesToHexW(const std::uint8_t* data, std::size_t size) {
  return ToHex<OLECHAR>(data, size);
}
OleString BytesToHexW(const Bytes& bytes) {
  return ToHex<OLECHAR>(bytes.data(), bytes.size());
}

Bytes HexToBytes(std::string_view text, std::size_t n) {
  return FromHex(text, n);
}
Bytes HexToBytes(OleStringView text, std::size_t n) {
  return FromHex(text, n);
}

Bytes HexToBytesRightAligned(const OLECHAR* text, std::size_t length, std::size_t n,
                             std::size_t* significant) {
  // Null text counts as empty whatever the length says, and gives n zero bytes with a significant
  // count of 0.
  const OleStringView view = text ? OleStringView(text, length) : OleStringView();
  return FromHexRightAligned(view, n, significant);
}

Bytes HexToBytesRightAligned(std::string_view text, std::size_t n, std::size_t* significant) {
  return FromHexRightAligned(text, n, significant);
}

std::uint32_t HexToInt(std::string_view text, std::size_t maxDigits) {
  return ToInt(text, maxDigits);
}
std::uint32_t HexToInt(OleStringView text, std::size_t maxDigits) {
  return ToInt(text, maxDigits);
}

} // namespace zev::crypto
