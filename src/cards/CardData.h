// The text of card commands, checks on the data a card returns and the error for data that does
// not fit its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>

#include "crypto/HexCodec.h"
#include "errors/OleString.h"

namespace zev::cards {

// wsprintfA into a string; the formats used here never come near its 1024-character limit.
std::string Format(const char* format, ...);

// Only the digits 0-9, a-f and A-F; the empty text passes.
bool IsHexText(std::string_view text);
bool IsHexText(OleStringView text);

// Whole bytes of hex digits: an even count of them; the empty text passes.
bool IsHexBytes(std::string_view text);
bool IsHexBytes(OleStringView text);

// E_FAIL with the card error message: a card answer that does not fit its format.
[[noreturn]] void ThrowCardDataError();

// A card answer as bytes; an answer that is no hex text does not fit any format.
crypto::Bytes AnswerBytes(std::string_view hex);

// The Lc field of a command with `length` data bytes: one byte up to 255, else the extended form
// 00 and two bytes.
std::string LcField(std::size_t length);

// A host's modulus right-aligned in `size` bytes; one with more significant bytes does not fit
// the card's key entry and is a card error.
crypto::Bytes FittedModulus(BSTR hexModulus, std::size_t size);
// A modulus of zero bytes is no key: E_UNEXPECTED with the missing-key message.
void RequireModulus(const std::uint8_t* modulus, std::size_t size);

} // namespace zev::cards
