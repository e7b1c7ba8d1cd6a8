/*
 * Converts between BSTR texts and the fixed-width byte fields of a card, and compares texts. The
 * BSTR functions go through ViewOf and TextLength, so they treat null as empty and ignore whatever
 * follows an embedded zero character.
 */
#include "cards/TextFields.h"

#include <algorithm>
#include <cstring>

#include "base/OleString.h"

namespace zev::cards {

namespace {

OleStringView ViewOf(BSTR text) {
  return OleStringView(text ? text : OLESTR(""), TextLength(text));
}

OLECHAR FoldAsciiCase(OLECHAR c) {
  return c >= OLESTR('a') && c <= OLESTR('z') ? static_cast<OLECHAR>(c - 0x20) : c;
}

} // namespace

std::size_t TextLength(BSTR text) {
  if (!text)
    return 0;
  // SysStringLen counts embedded zeros, so the first one is searched for separately.
  OleStringView whole(text, SysStringLen(text));
  std::size_t zero = whole.find(OLESTR('\0'));
  return zero == OleStringView::npos ? whole.size() : zero;
}

std::string TextToCardBytes(BSTR text) {
  std::string bytes;
  for (OLECHAR c : ViewOf(text))
    bytes.push_back(static_cast<char>(c & 0xFF));
  return bytes;
}

Bstr CardBytesToText(const std::uint8_t* data, std::size_t size) {
  // Copying from unsigned bytes widens each one without a code page: 0xE4 becomes U+00E4.
  OleString text(data, data + size);
  return Bstr(text);
}

void WriteTextField(std::uint8_t* field, std::size_t width, BSTR text) {
  std::string bytes = TextToCardBytes(text);
  // The limit keeps the copy inside the field and width - used from wrapping below zero; longer
  // text is cut.
  std::size_t used = std::min(bytes.size(), width);
  std::memcpy(field, bytes.data(), used);
  std::memset(field + used, 0x20, width - used);
}

Bstr ReadTextField(const std::uint8_t* field, std::size_t width) {
  const std::uint8_t* end = std::find(field, field + width, 0x00);
  // Testing end against field first keeps end[-1] in bounds, so an all-blank field yields an empty
  // text.
  while (end != field && (end[-1] == 0x20 || end[-1] == 0x00))
    --end;
  return CardBytesToText(field, static_cast<std::size_t>(end - field));
}

LONG LeadingNumber(BSTR text) {
  return LeadingNumber(ViewOf(text));
}

LONG LeadingNumber(OleStringView text) {
  // Unsigned arithmetic: an absurdly long run of digits wraps instead of overflowing.
  std::uint32_t value = 0;
  for (OLECHAR c : text) {
    if (c < OLESTR('0') || c > OLESTR('9'))
      break;
    value = value * 10 + static_cast<std::uint32_t>(c - OLESTR('0'));
  }
  // Values above 2147483647 come back negative: "4294967295" gives -1.
  return static_cast<LONG>(value);
}

LONG DigitField(const std::uint8_t* field, std::size_t width) {
  std::size_t i = 0;
  while (i < width && field[i] == 0x20)
    ++i;
  // The bytes 20 20 31 32 give 12, and a blank field gives 0.
  std::uint32_t value = 0;
  for (; i < width && field[i] != 0x00 && field[i] != 0x20; ++i)
    value = value * 10 + static_cast<std::uint32_t>(field[i]) - 0x30u;
  return static_cast<LONG>(value);
}

bool TextsDiffer(BSTR a, BSTR b) {
  return !SameIgnoringCase(ViewOf(a), ViewOf(b));
}

bool SameIgnoringCase(OleStringView a, OleStringView b) {
  // The four-iterator form also compares lengths, so a mere prefix is not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](OLECHAR x, OLECHAR y) { return FoldAsciiCase(x) == FoldAsciiCase(y); });
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return FoldAsciiCase(static_cast<unsigned char>(x)) == FoldAsciiCase(static_cast<unsigned char>(y));
  });
}

} // namespace zev::cards
