// What a banking program on gwenhywfar gets from the token: the error codes of the module's and
// the terminals' HRESULTs, and the strict reading of the module's hex and of contact texts.
#include <gtest/gtest.h>

#include <gwenhywfar/error.h>

#include "ModuleError.h"
#include "TokenData.h"

namespace zev::hosts::aqbanking {
namespace {

// triesLeft is -1 where the HRESULT carries no count.
struct ErrorRow {
  std::uint32_t hr;
  int gwen;
  int triesLeft;
};

// The low 16 bits of the 0x8004xxxx rows for card errors are the card's status word. In 63Cx the
// last digit is the count: 63C2 gives 2, and 63C5 gives 5 with the general BAD_PIN code. 630F is
// no such word, so its F is not read as a count. 6983, a blocked PIN, maps to "0 left" although it
// states no number, hence -1.
TEST(TokenErrorMapping, HresultsBecomeGwenhywfarCodes) {
  const ErrorRow rows[] = {
      {0x800463C2u, GWEN_ERROR_BAD_PIN_2_LEFT, 2},  {0x800463C1u, GWEN_ERROR_BAD_PIN_1_LEFT, 1},
      {0x800463C0u, GWEN_ERROR_BAD_PIN_0_LEFT, 0},  {0x800463C5u, GWEN_ERROR_BAD_PIN, 5},
      {0x80046983u, GWEN_ERROR_BAD_PIN_0_LEFT, -1}, {0x8010000Cu, GWEN_ERROR_NOT_FOUND, -1},
      {0x8010002Eu, GWEN_ERROR_NOT_FOUND, -1},      {0x80100069u, GWEN_ERROR_REMOVED, -1},
      {0x8010000Bu, GWEN_ERROR_LOCK, -1},           {0x8010001Du, GWEN_ERROR_NOT_CONNECTED, -1},
      {0x8010006Fu, GWEN_ERROR_USER_ABORTED, -1},   {0x8000FFFFu, GWEN_ERROR_NO_KEY, -1},
      {0x80004001u, GWEN_ERROR_NOT_SUPPORTED, -1},  {0x80070057u, GWEN_ERROR_INVALID, -1},
      {0x80040154u, GWEN_ERROR_COULD_NOT_LOAD, -1}, {0x80046A82u, GWEN_ERROR_IO, -1},
      {0x80004005u, GWEN_ERROR_GENERIC, -1},        {0x8004630Fu, GWEN_ERROR_IO, -1},
  };
  for (const ErrorRow& row : rows) {
    const auto hr = static_cast<HRESULT>(row.hr);
    EXPECT_EQ(GwenErrorOf(hr), row.gwen) << std::hex << row.hr;
    EXPECT_EQ(PinTriesLeft(hr), row.triesLeft) << std::hex << row.hr;
  }
}

// Output is upper case, input may mix cases, and an empty text is a valid empty value, not an
// error.
TEST(TokenData, HexOfTheModuleIsReadStrictly) {
  const std::uint8_t bytes[] = {0x00, 0x9F, 0xA0, 0xFF};
  EXPECT_EQ(ToHex(bytes, sizeof bytes), "009FA0FF");
  EXPECT_EQ(FromHex("009fA0Ff"), (Bytes{0x00, 0x9F, 0xA0, 0xFF}));
  EXPECT_EQ(FromHex(""), Bytes{});
  // Session keys take the wiped forms, which must read and write exactly the same.
  EXPECT_EQ(SecretToHex(bytes, sizeof bytes), "009FA0FF");
  EXPECT_EQ(SecretFromHex("009fA0Ff"), (crypto::SecureBytes{0x00, 0x9F, 0xA0, 0xFF}));
  // Odd lengths, a non-digit, blanks on either side, a sign that number parsers would accept, and
  // bytes above 0x7F, which are negative where char is signed.
  for (const char* bad : {"0", "ABC", "0G", " 00", "00 ", "+1", "\x80\x80"}) {
    EXPECT_FALSE(FromHex(bad).has_value()) << bad;
    EXPECT_FALSE(SecretFromHex(bad).has_value()) << bad;
  }
}

// The accepted numbers have 24 or 48 hex digits, in either case; other texts count as reader
// names.
TEST(TokenData, ATokenNamesACardByItsNumberOrAReader) {
  // Card identifications of the three kinds; reader names as pcsc-lite gives them.
  for (const char* number : {"5A3EEACE8FBDE7CE230AD6D6", "67012345099878685236311227010102804555520456000D",
                             "5a0a6721234531484943482f"})
    EXPECT_TRUE(IsCardNumber(number)) << number;
  // Near misses: hex but too short, 23 digits, and a number with a blank inside.
  for (const char* reader : {"", "Virtual PCD 00 00", "REINER SCT cyberJack RFID standard (1234) 00 00",
                             "ABCDEF", "5A0A6721234531484943482", "5A0A6721 234531484943482F"})
    EXPECT_FALSE(IsCardNumber(reader)) << reader;
  EXPECT_TRUE(SameCardNumber("5a0a6721234531484943482f", "5A3EEACE8FBDE7CE230AD6D6"));
  EXPECT_FALSE(SameCardNumber("5A3EEACE8FBDE7CE230AD6D6", "5AB0E2C9605B7C4B492A9227"));
  // A number that merely begins with the other one is a different card.
  EXPECT_FALSE(SameCardNumber("5A3EEACE8FBDE7CE230AD6D6", "5A4E9AB4678BAC47A85A0200C8"));
}

// The texts are UTF-8, and what passes lies within the printable part of Latin-1: U+00A0 and
// U+00FF are the accepted ends of its upper half.
TEST(TokenData, OnlyTextsACardCanStorePass) {
  for (const char* good : {"", "hbci.example.de", "Müller & Söhne", "\xC2\xA0\xC3\xBF", "~"})
    EXPECT_TRUE(CardStorable(good)) << good;
  // Control characters, U+0080, characters beyond U+00FF, a sequence cut short, a wrong second
  // byte, and C0 A0, an overlong spelling of the blank.
  for (const char* bad : {"line\nbreak", "tab\t", "\x7F", "\xC2\x80", "\xE2\x82\xAC" /* euro sign */, "\xC3",
                          "\xC3(", "\xF0\x9F\x98\x80", "\xC0\xA0"})
    EXPECT_FALSE(CardStorable(bad)) << bad;
}

TEST(TokenData, NumbersAndExponent) {
  EXPECT_EQ(DecimalOf(std::string("42")), 42);
  EXPECT_EQ(DecimalOf(std::string("-1")), -1);
  for (const char* bad : {"", "4 2", "x", "12a"})
    EXPECT_FALSE(DecimalOf(std::string(bad)).has_value()) << bad;
  // A missing text gives a missing number, so callers can pass an optional straight through.
  EXPECT_FALSE(DecimalOf(std::nullopt).has_value());

  const std::uint8_t e65537[] = {0x00, 0x00, 0x01, 0x00, 0x01};
  const std::uint8_t e3[] = {0x03};
  // Leading zeros do not change the value, but a trailing one does: 01 00 01 00 is 65537 times
  // 256.
  const std::uint8_t longer[] = {0x01, 0x00, 0x01, 0x00};
  EXPECT_TRUE(IsExponent65537(e65537, sizeof e65537));
  EXPECT_TRUE(IsExponent65537(e65537 + 2, 3));
  EXPECT_FALSE(IsExponent65537(e3, sizeof e3));
  EXPECT_FALSE(IsExponent65537(longer, sizeof longer));
  EXPECT_FALSE(IsExponent65537(e65537, 2));
}

} // namespace
} // namespace zev::hosts::aqbanking
