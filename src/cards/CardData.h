// Checks on host and card texts, the card error for data that does not fit its format, and the
// fitting of a host's modulus into a card's key entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>

#include "base/OleString.h"
#include "crypto/HexCodec.h"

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

// The number in the first four bytes of a card answer, most significant first; a shorter answer
// is a card error.
std::uint32_t BigEndian32(const crypto::Bytes& answer);

// A host's modulus right-aligned in `size` bytes; one with more significant bytes does not fit
// the card's key entry and is a card error.
crypto::Bytes FittedModulus(BSTR hexModulus, std::size_t size);
// A bank's modulus for a kind whose bank keys are `size` bytes long, as FittedModulus; one with
// fewer significant bytes is refused (E_FAIL, kBankKeyTooShort): anyone could factor it and read
// the session keys enciphered with it.
crypto::Bytes FittedBankModulus(BSTR hexModulus, std::size_t size);
inline constexpr char kBankKeyTooShort[] = "Der \xF6"
                                           "ffentliche Schl\xFC"
                                           "ssel des Kreditinstituts ist f\xFC"
                                           "r die von Ihnen verwendete Chipkarte zu kurz.";
// A modulus of zero bytes is no key: E_UNEXPECTED with the missing-key message.
void RequireModulus(const std::uint8_t* modulus, std::size_t size);

} // namespace zev::cards
