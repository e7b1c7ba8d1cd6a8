// Conversions between what gwenhywfar hands the token and what the module takes: bytes and the
// module's hex text, contact texts and the characters a card can store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zev::hosts::aqbanking {

using Bytes = std::vector<std::uint8_t>;

std::string ToHex(const std::uint8_t* data, std::size_t size);

// Module answers are parsed strictly: an even number of hex digits and nothing else.
std::optional<Bytes> FromHex(std::string_view hex);

// Contact texts are UTF-8 here and one byte per character on the card (U+0000..U+00FF, no
// control characters): true when every character of text fits.
bool CardStorable(std::string_view text);

// The decimal number a module parameter or key attribute gives, or nullopt for anything else.
std::optional<long> DecimalOf(const std::optional<std::string>& text);

// True when the big-endian exponent is 65537, the only one the module works with.
bool IsExponent65537(const std::uint8_t* data, std::size_t size);

} // namespace zev::hosts::aqbanking
