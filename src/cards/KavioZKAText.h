// Text and number conventions shared by the ZKA card's key and NOTEPAD code.
#pragma once

#include <string_view>

#include <windows.h>

#include "base/OleString.h"

namespace zev::cards::zka {

// Exactly two bytes as four hexadecimal digits: a file identifier SELECT can name.
bool IsFileIdentifier(std::string_view text);
// Leading blanks, an optional sign, then digits; 0 without digits; saturates at the LONG range.
LONG DecimalValue(OleStringView text);

} // namespace zev::cards::zka
