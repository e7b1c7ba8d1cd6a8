/*
 * Checks the text and the returned length of the wsprintf family. Case formats one row through
 * wvsprintfA, and the first test builds its whole table that way before it compares any row. The
 * other two tests call wsprintfW and wsprintfA directly, for wide output and for the length limit.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

struct Row {
  const char* name;
  std::string expected;
  std::string actual;
};

// The arguments after format arrive untyped, so they must match its conversions. The text is
// copied into the Row because buffer ends with the call.
Row Case(const char* name, std::string expected, const char* format, ...) {
  char buffer[1100];
  va_list args;
  va_start(args, format);
  const int length = wvsprintfA(buffer, format, args);
  va_end(args);
  EXPECT_EQ(length, static_cast<int>(std::strlen(buffer))) << name;
  return Row{name, std::move(expected), buffer};
}

TEST(WsprintfTest, FormatsWithTheWsprintfRules) {
  const LONG negative = -42;
  // In the ANSI result ü and ß are the single bytes FC and DF. The expected text spells its e as
  // \x65, since a plain e would be read as part of the escape \xDF.
  const char16_t* wide = u"Grüße";
  const Row rows[] = {
      Case("plain d", "12", "%d", 12),
      Case("negative i", "-7", "%i", -7),
      Case("unsigned of negative", "4294967295", "%u", -1),
      Case("hex lower", "ff", "%x", 255),
      Case("hex upper zero padded", "00FF", "%04X", 255),
      Case("hex of negative", "ffffffff", "%x", -1),
      Case("alternate hex", "0x1a", "%#x", 26),
      Case("long d is 32 bits", "-42", "%ld", negative),
      Case("long u and x", "42 2a", "%lu %lx", 42, 42),
      Case("width right aligned", "   5", "%4d", 5),
      Case("left aligned", "5   |", "%-4d|", 5),
      Case("zero with sign", "-005", "%04d", -5),
      Case("minus beats zero", "-5  |", "%-04d|", -5),
      Case("precision as minimum digits", "007", "%.3d", 7),
      Case("int min", "-2147483648", "%d", INT32_MIN),
      Case("string", "PIN: 1234", "%s: %s", "PIN", "1234"),
      Case("string precision cuts", "Chip", "%.4s", "Chipkarte"),
      Case("string width", "  ab", "%4s", "ab"),
      Case("null string", "(null)", "%s", static_cast<const char*>(nullptr)),
      Case("wide string into ANSI", "Gr\xFC\xDF\x65", "%S", wide),
      Case("ls is wide too", "Gr\xFC\xDF\x65", "%ls", wide),
      Case("char", "A-B", "%c-%c", 'A', 'B'),
      Case("percent", "100%", "%d%%", 100),
      Case("message 12 tail", "Versuche:   2", "Versuche:   %d", 2),
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(WsprintfTest, WideVersionUsesWideStrings) {
  char16_t buffer[64];
  EXPECT_EQ(wsprintfW(buffer, u"%s=%d, %S, %c", u"Anzahl", 3, "\xE4", u'\u20AC'), 14);
  EXPECT_EQ(std::u16string(buffer), u"Anzahl=3, ä, \u20AC");
}

TEST(WsprintfTest, OutputStopsAt1024CharactersWithTerminator) {
  const std::string longText(2000, 'x');
  // Longer than the 2000 characters of input, so output without a limit would overwrite the filler
  // but stay inside the buffer. 1023 characters and the NUL take indexes 0 to 1023.
  std::string buffer(2100, '#');
  EXPECT_EQ(wsprintfA(buffer.data(), "%s", longText.c_str()), 1023);
  EXPECT_EQ(buffer[1023], '\0');
  EXPECT_EQ(buffer[1024], '#');
}

} // namespace
