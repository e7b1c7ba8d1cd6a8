/*
 * Exercises the BSTR calls for lengths, terminators and null handling. Each test allocates its own
 * string, compares the reported length with the characters behind it and frees the string at the
 * end, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <oleauto.h>

namespace {

TEST(BstrTest, AllocStringKeepsLengthAndTerminator) {
  BSTR text = SysAllocString(u"Kontakt");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 7u);
  // Seven UTF-16 units of two bytes each make 14; neither count includes the terminator.
  EXPECT_EQ(SysStringByteLen(text), 14u);
  EXPECT_EQ(text[7], u'\0');
  EXPECT_EQ(std::u16string(text), u"Kontakt");
  SysFreeString(text);
}

TEST(BstrTest, EmbeddedZerosCountInTheLength) {
  BSTR text = SysAllocStringLen(u"a\0b\0c", 5);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), std::u16string(u"a\0b\0c", 5));
  EXPECT_EQ(text[5], u'\0');
  SysFreeString(text);
}

TEST(BstrTest, AllocStringLenWithoutSourceGivesZeros) {
  BSTR text = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(std::u16string(text, 3), std::u16string(3, u'\0'));
  SysFreeString(text);
}

TEST(BstrTest, ByteLenKeepsOddByteCounts) {
  BSTR bytes = SysAllocStringByteLen("\x01\x02\x03", 3);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  // Three bytes hold only one whole two-byte unit, so the character length rounds down to 1.
  EXPECT_EQ(SysStringLen(bytes), 1u);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[2], 3);
  // Even an odd byte count is followed by two zero bytes.
  EXPECT_EQ(raw[3], 0);
  EXPECT_EQ(raw[4], 0);
  SysFreeString(bytes);
}

TEST(BstrTest, NullAndEmptyAreBothLengthZero) {
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(empty);
  SysFreeString(nullptr);
}

TEST(BstrTest, ReAllocReplacesEvenFromItsOwnContents) {
  BSTR text = SysAllocString(u"1234PIN");
  // The source points into the string being replaced, so its characters must be copied before the
  // old block goes. Skipping four units of "1234PIN" leaves "PIN".
  ASSERT_TRUE(SysReAllocString(&text, text + 4));
  EXPECT_EQ(std::u16string(text), u"PIN");
  EXPECT_EQ(SysStringLen(text), 3u);
  ASSERT_TRUE(SysReAllocString(&text, nullptr));
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

} // namespace
