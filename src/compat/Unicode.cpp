/*
 * Converts text between UTF-16, UTF-8 and Windows-1252, putting a replacement where input cannot
 * be decoded or mapped. The UTF conversions go through whole code points and the two Append
 * helpers. The ANSI ones work unit by unit through kHighControls, indexed by byte in one direction
 * and searched in the other.
 */
#include "Unicode.h"

namespace zev::compat {

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; its five unassigned bytes map to the C1
// controls of the same value, as Windows maps them.
constexpr char16_t kHighControls[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // For U+1F600 this leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair
    // D83D DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text, bool* valid) {
  std::u16string out;
  out.reserve(text.size());
  bool ok = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    // Lead bytes 0x80..0xC1 and 0xF5..0xFF match no branch, so length stays 0 and the byte is
    // rejected alone.
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    }
    // Counts the lead and the continuation bytes accepted so far, so that decoding resumes at the
    // byte that broke the sequence. E2 82 41 gives one U+FFFD and then 'A'.
    std::size_t consumed = 1;
    bool good = length != 0;
    for (std::size_t k = 1; good && k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        good = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      consumed = k + 1;
    }
    // Well-formed bits can still be an overlong form, a surrogate or a value past the Unicode
    // range. E0 80 80 decodes to 0, below the minimum of 0x800 for three bytes.
    if (good && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
      good = false;
    if (good) {
      AppendUtf16(out, c);
      i += length;
    } else {
      ok = false;
      out.push_back(static_cast<char16_t>(kReplacement));
      i += consumed;
    }
  }
  if (valid)
    *valid = ok;
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // The bound on i + 1 sends a high surrogate at the very end of the text to the replacement
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

char16_t AnsiToUnicode(unsigned char c) {
  return c >= 0x80 && c <= 0x9F ? kHighControls[c - 0x80] : static_cast<char16_t>(c);
}

bool UnicodeToAnsi(char16_t c, char* out) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *out = static_cast<char>(c);
    return true;
  }
  // U+0080..U+009F come here too, and match only where the table maps a byte to itself: U+0081
  // succeeds, U+0080 does not. On failure *out is left untouched.
  for (unsigned i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) {
      *out = static_cast<char>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::u16string AnsiToUtf16(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    out[i] = AnsiToUnicode(static_cast<unsigned char>(text[i]));
  return out;
}

std::string Utf16ToAnsi(std::u16string_view text) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!UnicodeToAnsi(text[i], &out[i]))
      out[i] = '?';
  return out;
}

// Counts 16-bit units, not characters; text must not be null.
std::size_t WideLength(const char16_t* text) {
  std::size_t length = 0;
  while (text[length])
    ++length;
  return length;
}

} // namespace zev::compat
