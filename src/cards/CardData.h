// Checks on the data a card returns and the error for data that does not fit its format.
#pragma once

#include <string_view>

#include "errors/OleString.h"

namespace zev::cards {

// Only the digits 0-9, a-f and A-F; the empty text passes.
bool IsHexText(std::string_view text);
bool IsHexText(OleStringView text);

// E_FAIL with the card error message: a card answer that does not fit its format.
[[noreturn]] void ThrowCardDataError();

} // namespace zev::cards
