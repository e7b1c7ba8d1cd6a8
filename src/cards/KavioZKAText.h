// The number convention shared by the ZKA card's key and NOTEPAD code.
#pragma once

#include <windows.h>

#include "base/OleString.h"

namespace zev::cards::zka {

// Leading blanks, an optional sign, then digits; 0 without digits; saturates at the LONG range.
LONG DecimalValue(OleStringView text);

} // namespace zev::cards::zka
