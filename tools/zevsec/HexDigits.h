// Whether every character of a text is a hexadecimal digit (either case); an empty text is.
#pragma once

#include <algorithm>
#include <string_view>

#include <zev/Hex.h>

namespace zev::tools {

inline bool IsHexDigits(std::string_view text) {
  return std::ranges::all_of(text,
                             [](char c) { return hex::DigitValue(static_cast<unsigned char>(c)) >= 0; });
}

} // namespace zev::tools
