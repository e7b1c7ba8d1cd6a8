/*
 * Checks the helpers that turn fixed-width byte fields into text and back, read leading numbers
 * and compare texts. Field reading and leading-number parsing are driven by tables whose rows name
 * the test, give the input and hold the expected result; the other checks are single tests with
 * their own buffers. No state passes from one test to another, so their order does not matter.
 */
#include "cards/TextFields.h"

#include <gtest/gtest.h>

#include <vector>

namespace zev::cards {
namespace {

struct ReadCase {
  const char* name;
  std::vector<std::uint8_t> field;
  std::u16string expected;
};

class ReadTextFieldTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTextFieldTest, StopsAtZeroAndDropsTrailingBlanks) {
  const ReadCase& c = GetParam();
  Bstr text = ReadTextField(c.field.data(), c.field.size());
  EXPECT_EQ(std::u16string(text.View()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReadTextFieldTest,
    testing::Values(ReadCase{"ZeroEndsField", {0x41, 0x42, 0x00, 0x43, 0x44, 0x20}, u"AB"},
                    ReadCase{"LeadingBlanksStay", {0x20, 0x20, 0x58, 0x20, 0x20, 0x20}, u"  X"},
                    ReadCase{"Latin1BytesKept", {0x4D, 0xFC, 0x6C, 0x6C}, u"M\u00fcll"},
                    ReadCase{"AllBlank", {0x20, 0x20, 0x20}, u""},
                    ReadCase{"TrailingZerosAndBlanksMixed", {0x31, 0x20, 0x00}, u"1"}),
    [](const testing::TestParamInfo<ReadCase>& row) { return row.param.name; });

TEST(WriteTextFieldTest, PadsWithBlanksAndKeepsLowBytes) {
  Bstr text(u"A\u00e4\u0142");
  // The width passed is 5, so the sixth 0xEE is a guard byte that must survive. U+0142 keeps only
  // its low byte 0x42, and two blanks fill the field after the three characters.
  std::uint8_t field[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  WriteTextField(field, 5, text.Get());
  EXPECT_EQ(std::vector<std::uint8_t>(field, field + 6),
            (std::vector<std::uint8_t>{0x41, 0xE4, 0x42, 0x20, 0x20, 0xEE}));
}

TEST(WriteTextFieldTest, NeverWritesBeyondTheField) {
  Bstr text(u"ABCDEFG");
  std::uint8_t field[4] = {0, 0, 0, 0xEE};
  WriteTextField(field, 3, text.Get());
  EXPECT_EQ(field[3], 0xEE);
}

struct NumberCase {
  const char* name;
  // May be null, which must give 0 just like an empty text.
  const char16_t* text;
  LONG expected;
};

class LeadingNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(LeadingNumberTest, ReadsTheLeadingDigits) {
  const NumberCase& c = GetParam();
  Bstr text(c.text);
  EXPECT_EQ(LeadingNumber(text.Get()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, LeadingNumberTest,
                         testing::Values(NumberCase{"DigitsThenLetters", u"12ab", 12},
                                         NumberCase{"Letter", u"a12", 0}, NumberCase{"Empty", u"", 0},
                                         NumberCase{"Null", nullptr, 0}, NumberCase{"NoSign", u"-5", 0},
                                         NumberCase{"NoBlanksSkipped", u" 5", 0}),
                         [](const testing::TestParamInfo<NumberCase>& row) { return row.param.name; });

TEST(DigitFieldTest, SkipsLeadingBlanksAndStopsAtBlankOrZero) {
  const std::uint8_t padded[] = {0x20, 0x34, 0x32};
  // The zero byte ends the number, so the 0x39 behind it does not count and the result is 7, not
  // 79.
  const std::uint8_t stopped[] = {0x37, 0x00, 0x39};
  const std::uint8_t full[] = {0x30, 0x30, 0x35};
  EXPECT_EQ(DigitField(padded, 3), 42);
  EXPECT_EQ(DigitField(stopped, 3), 7);
  EXPECT_EQ(DigitField(full, 3), 5);
}

TEST(TextsDifferTest, IgnoresAsciiCaseOnlyAndTreatsNullAsEmpty) {
  // The umlaut pair differs only in case, yet it counts as different because folding covers ASCII
  // letters alone.
  Bstr lower(u"abc1"), upper(u"ABC1"), umlautLower(u"\u00e4"), umlautUpper(u"\u00c4"), empty(u"");
  EXPECT_FALSE(TextsDiffer(lower.Get(), upper.Get()));
  EXPECT_TRUE(TextsDiffer(umlautLower.Get(), umlautUpper.Get()));
  EXPECT_FALSE(TextsDiffer(nullptr, empty.Get()));
  EXPECT_TRUE(TextsDiffer(lower.Get(), nullptr));
}

} // namespace
} // namespace zev::cards
