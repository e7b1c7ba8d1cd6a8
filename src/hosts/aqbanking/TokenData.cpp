/*
 * Converts between raw bytes and hex text and checks texts and numbers before they are used. Plain
 * and secret data share the same templates, and only the container type decides whether the
 * buffers are the secure ones. Input that does not parse gives nullopt or false, not an exception.
 */
#include "TokenData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include <zev/Hex.h>

namespace zev::hosts::aqbanking {

namespace {

template <typename Text> Text HexOf(const std::uint8_t* data, std::size_t size) {
  // Two digits per byte: 20 bytes need 40 characters. The text has its final size before Encode
  // writes into it, so it never grows.
  Text text(2 * size, '0');
  hex::Encode({data, size}, text.begin());
  return text;
}

template <typename Container> std::optional<Container> BytesOf(std::string_view text) {
  Container bytes;
  bytes.reserve(text.size() / 2);
  if (!hex::Decode(text, std::back_inserter(bytes)))
    return std::nullopt;
  return bytes;
}

} // namespace

std::string ToHex(const std::uint8_t* data, std::size_t size) {
  return HexOf<std::string>(data, size);
}

std::optional<Bytes> FromHex(std::string_view text) {
  return BytesOf<Bytes>(text);
}

crypto::SecureString SecretToHex(const std::uint8_t* data, std::size_t size) {
  return HexOf<crypto::SecureString>(data, size);
}

std::optional<crypto::SecureBytes> SecretFromHex(std::string_view text) {
  return BytesOf<crypto::SecureBytes>(text);
}

bool IsCardNumber(std::string_view tokenName) {
  // Card identifications are 12 bytes or more; no reader name is hex digits alone.
  return tokenName.size() >= 16 && tokenName.size() % 2 == 0 && hex::AllDigits(tokenName);
}

bool SameCardNumber(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

bool CardStorable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = byte;
    if (byte >= 0x80) {
      // Only the two-byte forms of U+0080..U+00FF: lead byte C2 or C3 and one continuation byte.
      if ((byte != 0xC2 && byte != 0xC3) || i + 1 >= text.size())
        return false;
      const auto next = static_cast<unsigned char>(text[++i]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (byte & 0x1Fu) << 6 | (next & 0x3Fu);
    }
    if (code < 0x20 || (code >= 0x7F && code < 0xA0))
      return false;
  }
  return true;
}

std::optional<long> DecimalOf(const std::optional<std::string>& text) {
  if (!text || text->empty())
    return std::nullopt;
  long value = 0;
  const char* end = text->data() + text->size();
  // from_chars skips no blanks and takes no plus sign; "12a" stops before the end and "-5" is
  // accepted. A number too large for long sets the error.
  const auto [ptr, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || ptr != end)
    return std::nullopt;
  return value;
}

bool IsExponent65537(const std::uint8_t* data, std::size_t size) {
  // Leading zero bytes are ignored, so 00 01 00 01 counts as 01 00 01. Empty or all-zero input
  // leaves a length of 0 and fails before any byte is read.
  std::size_t first = 0;
  while (first < size && data[first] == 0)
    ++first;
  return size - first == 3 && data[first] == 0x01 && data[first + 1] == 0x00 && data[first + 2] == 0x01;
}

} // namespace zev::hosts::aqbanking
