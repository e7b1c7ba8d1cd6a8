// How card bytes become texts and texts become card bytes: one byte per character (the low
// byte of each UTF-16 unit), fixed-width blank-padded fields, leading numbers and digit fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>

#include "base/OleString.h"
#include "errors/Bstr.h"

namespace zev::cards {

// The text's card bytes: the low eight bits of each code unit (null gives none).
std::string TextToCardBytes(BSTR text);
// Each byte becomes the code unit of the same value.
Bstr CardBytesToText(const std::uint8_t* data, std::size_t size);

// The text left-aligned in `width` bytes, blank-padded. The caller has checked that it fits.
void WriteTextField(std::uint8_t* field, std::size_t width, BSTR text);
// The bytes up to `width` or the first 0x00; trailing 0x20 and 0x00 removed.
Bstr ReadTextField(const std::uint8_t* field, std::size_t width);

// Value of the leading run of '0'..'9' (no sign, no blanks skipped); 0 when there is none.
LONG LeadingNumber(BSTR text);
LONG LeadingNumber(OleStringView text);
// Digit field: leading blanks skipped, then digits up to the end, a 0x00 or a 0x20.
LONG DigitField(const std::uint8_t* field, std::size_t width);
// Case-insensitive for A..Z only, null and empty equal.
bool TextsDiffer(BSTR a, BSTR b);
// Equal but for the case of A..Z.
bool SameIgnoringCase(OleStringView a, OleStringView b);
bool SameIgnoringCase(std::string_view a, std::string_view b);
// Number of code units before the first zero character.
std::size_t TextLength(BSTR text);

} // namespace zev::cards
