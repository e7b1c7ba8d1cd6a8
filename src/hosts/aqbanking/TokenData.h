// Conversions between what gwenhywfar hands the token and what the module takes: bytes and the
// module's hex text, contact texts and the characters a card can store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/SecureString.h"

namespace zev::hosts::aqbanking {

using Bytes = std::vector<std::uint8_t>;

std::string ToHex(const std::uint8_t* data, std::size_t size);

// Module answers are parsed strictly: an even number of hex digits and nothing else.
std::optional<Bytes> FromHex(std::string_view hex);

// The same for session keys in the clear: text and bytes only in buffers that are wiped.
crypto::SecureString SecretToHex(const std::uint8_t* data, std::size_t size);
std::optional<crypto::SecureBytes> SecretFromHex(std::string_view hex);

// A token names its card either by the card's number (the hex digits of its card identification)
// or, as users made with a reader's name keep doing, by the reader.
bool IsCardNumber(std::string_view tokenName);
// Card numbers are hex digits, in either case.
bool SameCardNumber(std::string_view a, std::string_view b);

// Contact texts are UTF-8 here and one byte per character on the card (U+0000..U+00FF, no
// control characters): true when every character of text fits.
bool CardStorable(std::string_view text);

// The decimal number a module parameter or key attribute gives, or nullopt for anything else.
std::optional<long> DecimalOf(const std::optional<std::string>& text);

// True when the big-endian exponent is 65537, the only one the module works with.
bool IsExponent65537(const std::uint8_t* data, std::size_t size);

} // namespace zev::hosts::aqbanking
