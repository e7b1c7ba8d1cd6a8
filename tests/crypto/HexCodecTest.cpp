/*
 * Checks the conversion between hex text and bytes or integers. Tables drive three parsers, each
 * with a narrow text and the same text widened by Wide, so both overloads must agree. The byte
 * parsers' results are compared as hex through BytesToHex, which has its own tests against fixed
 * text and in a round trip.
 */
#include "crypto/HexCodec.h"

#include <string>

#include <gtest/gtest.h>

namespace zev::crypto {
namespace {

// Widens char by char, which is right only for ASCII, as in the test texts.
std::u16string Wide(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

struct RightAlignedCase {
  const char* name;
  const char* text;
  std::size_t n;
  const char* expected;
  std::size_t significant;
};

// Whole 00 pairs at the start are skipped, and significant counts the pairs from there on, even
// those that do not fit: 123456 with n = 2 counts 3 but yields 1234. A short result is filled with
// zeros on the left, and an odd last digit is dropped.
const RightAlignedCase kRightAlignedCases[] = {
    {"LeadingZeroPairsSkipped", "0001FF", 4, "000001FF", 2},
    {"LongerTextKeepsMostSignificant", "123456", 2, "1234", 3},
    {"OddFinalDigitIgnored", "ABC", 2, "00AB", 1},
    {"OnlyWholeZeroPairsSkipped", "000", 2, "0000", 0},
    {"ZeroPairSkippedBeforeOddDigit", "00A", 1, "00", 0},
    {"ZeroDigitPairNotAtStartKept", "0A00", 3, "000A00", 2},
    {"LowerCaseAccepted", "00ab", 1, "AB", 1},
    {"BadDigitsCountAsZero", "G1zz", 2, "0100", 2},
    {"EmptyText", "", 3, "000000", 0},
    {"AllZero", "0000", 2, "0000", 0},
    {"NoRoomForAnything", "12", 0, "", 1},
};

class HexToBytesRightAlignedTest : public testing::TestWithParam<RightAlignedCase> {};

TEST_P(HexToBytesRightAlignedTest, NarrowAndWideAgree) {
  const RightAlignedCase& c = GetParam();
  // No case expects 99, so a count that was never written is noticed. It is set again before the
  // wide call for the same reason.
  std::size_t significant = 99;
  EXPECT_EQ(BytesToHex(HexToBytesRightAligned(std::string_view(c.text), c.n, &significant)), c.expected);
  EXPECT_EQ(significant, c.significant);

  const std::u16string wide = Wide(c.text);
  significant = 99;
  EXPECT_EQ(BytesToHex(HexToBytesRightAligned(wide.data(), wide.size(), c.n, &significant)), c.expected);
  EXPECT_EQ(significant, c.significant);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexToBytesRightAlignedTest, testing::ValuesIn(kRightAlignedCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HexToBytesRightAlignedNullTest, NullTextGivesZeroBytesAndNoCount) {
  std::size_t significant = 99;
  EXPECT_EQ(HexToBytesRightAligned(nullptr, 0, 3, &significant), Bytes(3, 0));
  EXPECT_EQ(significant, 0u);
}

// Here the bytes fill from the left and a lone last digit counts: A with n = 2 gives A0 00.
struct HexToBytesCase {
  const char* name;
  std::string_view text;
  std::size_t n;
  const char* expected;
};

// "AB" cut to one digit: a short text must not be read beyond its end.
const HexToBytesCase kHexToBytesCases[] = {
    {"BadDigitCountsAsZero", "1G", 1, "10"},
    {"EitherCase", "abCD", 2, "ABCD"},
    {"SurplusDigitsIgnored", "123456", 2, "1234"},
    {"ShortTextEndsInHalfByte", std::string_view("AB").substr(0, 1), 2, "A000"},
    {"EmptyText", "", 1, "00"},
};

class HexToBytesTest : public testing::TestWithParam<HexToBytesCase> {};

TEST_P(HexToBytesTest, NarrowAndWideAgree) {
  const HexToBytesCase& c = GetParam();
  EXPECT_EQ(BytesToHex(HexToBytes(c.text, c.n)), c.expected);
  // The string made by Wide lives until the end of the statement, so the view into it stays valid
  // during the call.
  EXPECT_EQ(BytesToHex(HexToBytes(std::u16string_view(Wide(c.text)), c.n)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexToBytesTest, testing::ValuesIn(kHexToBytesCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct HexToIntCase {
  const char* name;
  const char* text;
  std::size_t maxDigits;
  std::uint32_t expected;
};

// A bad digit still takes up a place: 1Z3 is read as 1, 0, 3. A ninth digit pushes the first out
// of the 32 bits, so 123456789 gives 0x23456789.
const HexToIntCase kHexToIntCases[] = {
    {"StopsAtMaximum", "0A0B", 2, 0x0A},           {"AllDigits", "0a0B", 4, 0x0A0B},
    {"StopsAtEndOfText", "12", 8, 0x12},           {"BadDigitCountsAsZeroAndScanGoesOn", "1Z3", 3, 0x103},
    {"WrapsAt32Bits", "123456789", 9, 0x23456789},
};

class HexToIntTest : public testing::TestWithParam<HexToIntCase> {};

TEST_P(HexToIntTest, NarrowAndWideAgree) {
  const HexToIntCase& c = GetParam();
  EXPECT_EQ(HexToInt(std::string_view(c.text), c.maxDigits), c.expected);
  EXPECT_EQ(HexToInt(std::u16string_view(Wide(c.text)), c.maxDigits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexToIntTest, testing::ValuesIn(kHexToIntCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BytesToHexTest, UppercaseHighNibbleFirst) {
  const Bytes bytes = {0x0A, 0xFF, 0x00, 0x9c};
  EXPECT_EQ(BytesToHex(bytes), "0AFF009C");
  EXPECT_EQ(BytesToHexW(bytes), u"0AFF009C");
  EXPECT_EQ(BytesToHex(bytes.data(), 0), "");
}

TEST(BytesToHexTest, RoundTripsThroughHexToBytes) {
  // Holds each byte value once, so every pair of hex digits is covered.
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(HexToBytes(BytesToHex(all), all.size()), all);
  EXPECT_EQ(HexToBytes(std::u16string_view(BytesToHexW(all)), all.size()), all);
}

} // namespace
} // namespace zev::crypto
