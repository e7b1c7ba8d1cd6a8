// The text of card commands, checks on the data a card returns and the error for data that does
// not fit its format.
#pragma once

#include <string>
#include <string_view>

#include "errors/OleString.h"

namespace zev::cards {

// wsprintfA into a string; the formats used here never come near its 1024-character limit.
std::string Format(const char* format, ...);

// Only the digits 0-9, a-f and A-F; the empty text passes.
bool IsHexText(std::string_view text);
bool IsHexText(OleStringView text);

// E_FAIL with the card error message: a card answer that does not fit its format.
[[noreturn]] void ThrowCardDataError();

} // namespace zev::cards
