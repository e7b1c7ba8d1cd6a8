// Conversions between the encodings the subset meets: UTF-16 (OLECHAR), UTF-8 (file names, hive
// files) and Windows-1252 (the ANSI code page).
#pragma once

#include <string>
#include <string_view>

namespace zev::compat {

// Invalid sequences become U+FFFD; `valid` (when given) reports whether there were any.
std::u16string Utf8ToUtf16(std::string_view text, bool* valid = nullptr);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

char16_t AnsiToUnicode(unsigned char c);
// False when the character has no Windows-1252 byte.
bool UnicodeToAnsi(char16_t c, char* out);

std::u16string AnsiToUtf16(std::string_view text);
// Unmappable characters become '?'.
std::string Utf16ToAnsi(std::u16string_view text);

// Length of a zero-terminated UTF-16 string.
std::size_t WideLength(const char16_t* text);

} // namespace zev::compat
