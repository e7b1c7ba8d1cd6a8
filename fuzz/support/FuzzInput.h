// The fuzzer's bytes read front to back; reading past the end yields zeros and empty strings, so a
// target never has to check what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zev::fuzz {

class FuzzInput {
public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const noexcept { return offset_ >= size_; }
  std::uint8_t Byte() noexcept { return Empty() ? 0 : data_[offset_++]; }
  std::uint16_t Word() noexcept {
    const std::uint16_t high = Byte();
    return static_cast<std::uint16_t>(high << 8 | Byte());
  }
  // Up to n bytes (fewer at the end of the input).
  std::string_view Bytes(std::size_t n) noexcept {
    const std::size_t take = n < size_ - offset_ ? n : size_ - offset_;
    std::string_view result(reinterpret_cast<const char*>(data_ + offset_), Empty() ? 0 : take);
    offset_ += result.size();
    return result;
  }
  // A length-prefixed byte string: one length byte, 255 meaning a two-byte length follows.
  std::string_view Chunk() noexcept {
    std::size_t n = Byte();
    if (n == 255)
      n = Word();
    return Bytes(n);
  }
  // A length-prefixed text whose bytes become UTF-16 units U+0000..U+00FF, as card texts are read.
  std::u16string Text() {
    const std::string_view bytes = Chunk();
    std::u16string text;
    for (const char c : bytes)
      text.push_back(static_cast<unsigned char>(c));
    return text;
  }
  std::string_view Rest() noexcept { return Bytes(size_ - offset_); }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

} // namespace zev::fuzz
