/*
 * Checks the conversions between byte strings and UTF-16 for the ANSI code page and UTF-8. ToWide
 * and ToNarrow make two passes, first asking for the size and then filling a buffer of exactly
 * that size, and the round-trip table sends each row through both. Other tests use the raw calls
 * where the wrappers would hide the point, such as lengths of -1, buffers that are too small and
 * refused arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace {

std::u16string ToWide(UINT codePage, const std::string& text, DWORD flags = 0) {
  const int needed =
      MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(needed), u'\0');
  // Zero stands for a failed conversion as well as for no output. A second call with an output
  // size of 0 would only be another size query, so the empty string is returned at once.
  if (needed == 0)
    return wide;
  EXPECT_EQ(
      MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), needed),
      needed);
  return wide;
}

// The flag pointer goes to both calls, so the caller sees the result of the second. It has to stay
// null for UTF-8, where the API refuses it.
std::string ToNarrow(UINT codePage, const std::u16string& text, BOOL* usedDefault = nullptr) {
  const int needed = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, usedDefault);
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  EXPECT_EQ(WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                                needed, nullptr, usedDefault),
            needed);
  return narrow;
}

// Both texts are built from plain literals, so a row would be cut at an embedded zero.
struct RoundTrip {
  const char* name;
  UINT codePage;
  std::string narrow;
  std::u16string wide;
};

class CodePageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodePageRoundTrip, ConvertsBothWays) {
  EXPECT_EQ(ToWide(GetParam().codePage, GetParam().narrow), GetParam().wide);
  EXPECT_EQ(ToNarrow(GetParam().codePage, GetParam().wide), GetParam().narrow);
}

// In the Utf8Umlauts row the final "e" is written as \x65, because a plain e after \x9F would be
// read as one more hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, CodePageRoundTrip,
    ::testing::Values(RoundTrip{"AsciiAcp", CP_ACP, "HBCI 123", u"HBCI 123"},
                      RoundTrip{"EuroIs0x80", CP_ACP, "\x80", u"\u20AC"},
                      RoundTrip{"Umlauts", CP_ACP, "\xC4\xD6\xDC\xE4\xF6\xFC\xDF", u"ÄÖÜäöüß"},
                      RoundTrip{"QuotesAndDashes", CP_THREAD_ACP, "\x84\x93\x96\x97\x99",
                                u"\u201E\u201C\u2013\u2014\u2122"},
                      RoundTrip{"LatinExtrasIn0x8x", CP_ACP, "\x8A\x8C\x8E\x9A\x9C\x9E\x9F", u"ŠŒŽšœžŸ"},
                      RoundTrip{"UnassignedBytesAreC1", CP_ACP, "\x81\x8D\x8F\x90\x9D",
                                u"\u0081\u008D\u008F\u0090\u009D"},
                      RoundTrip{"Utf8Umlauts", CP_UTF8, "Gr\xC3\xBC\xC3\x9F\x65", u"Grüße"},
                      RoundTrip{"Utf8Euro", CP_UTF8, "\xE2\x82\xAC", u"\u20AC"},
                      RoundTrip{"Utf8Surrogates", CP_UTF8, "\xF0\x9F\x94\x91", u"\U0001F511"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CodePagesTest, AnsiCodePageIs1252) {
  EXPECT_EQ(GetACP(), 1252u);
}

TEST(CodePagesTest, UnmappableCharactersBecomeQuestionMarks) {
  BOOL usedDefault = FALSE;
  EXPECT_EQ(ToNarrow(CP_ACP, u"a\u0100b\u4E2D", &usedDefault), "a?b?");
  EXPECT_TRUE(usedDefault);
  // The flag is still TRUE from the call before, so this also shows that a conversion without
  // replacements resets it.
  EXPECT_EQ(ToNarrow(CP_ACP, u"ab", &usedDefault), "ab");
  EXPECT_FALSE(usedDefault);

  char out[4] = {};
  const char16_t text[] = u"\u0100";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 1, out, sizeof out, "*", nullptr), 1);
  EXPECT_EQ(out[0], '*');
}

TEST(CodePagesTest, MinusOneIncludesTheTerminator) {
  char16_t wide[8];
  // With -1 the source is read up to and including its zero: the bytes 80, 78 and 00 become three
  // units, and the output is terminated.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80x", -1, wide, 8), 3);
  EXPECT_EQ(std::u16string(wide), u"\u20ACx");
  char narrow[8];
  // Two bytes for the umlaut and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ä", -1, narrow, 8, nullptr, nullptr), 3);
  EXPECT_STREQ(narrow, "\xC3\xA4");
}

TEST(CodePagesTest, SmallBufferFailsWithInsufficientBuffer) {
  char16_t wide[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  char narrow[1];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", 2, narrow, 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(CodePagesTest, InvalidUtf8) {
  // C3 opens a two-byte sequence that "(" cannot continue, so only C3 is replaced and "("
  // survives. FF cannot occur in UTF-8 at all.
  EXPECT_EQ(ToWide(CP_UTF8, "a\xC3(b\xFF"), u"a\uFFFD(b\uFFFD");
  char16_t wide[8];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3(", 3, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // A high surrogate without its partner has no UTF-8 form and comes out as U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ(ToNarrow(CP_UTF8, std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(CodePagesTest, BadArgumentsAreRejected) {
  char16_t wide[4];
  char narrow[4];
  BOOL used = FALSE;
  // The calls run in order while the array is being initialised, so the last error read after the
  // loop is the one left by the final row.
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"null source", MultiByteToWideChar(CP_ACP, 0, nullptr, 1, wide, 4)},
      {"zero length", MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4)},
      {"unknown code page", MultiByteToWideChar(437, 0, "a", 1, wide, 4)},
      {"default char with UTF-8", WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, nullptr, &used)},
      {"null wide source", WideCharToMultiByte(CP_ACP, 0, nullptr, 1, narrow, 4, nullptr, nullptr)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.result, 0) << c.name;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
