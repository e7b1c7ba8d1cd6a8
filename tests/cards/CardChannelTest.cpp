/*
 * Checks how a card channel turns commands into hex text for the terminal and turns the answers
 * into bytes or card errors. The tests script the expected command texts with their replies, run
 * Transmit, Exchange or ReadBinaryRange, and look at the answer or at the error caught by
 * CatchCardError. Exchange hands back the status word without judging it, while Transmit throws
 * for one that does not mean success. Malformed answers and terminal failures are errors in either
 * case. Scripted replies are used up in order, so a script also fixes the sequence of commands.
 */
#include "cards/CardChannel.h"

#include <gtest/gtest.h>

#include "support/ExpectedErrors.h"
#include "support/ScriptedChannel.h"

namespace zev::cards {
namespace {

using test::CatchCardError;

struct StatusCase {
  const char* name;
  LONG sw;
  std::u16string description;
};

class StatusWordTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusWordTest, TransmitThrowsTheTableEntry) {
  const StatusCase& c = GetParam();
  test::ScriptedChannel channel;
  channel.Script().Expect("00B0000004", "", c.sw);
  auto caught = CatchCardError([&] { channel.Transmit(ReadBinary(0, 4)); });
  ASSERT_TRUE(caught.thrown);
  // The error code is the status word placed under 0x80040000: 0x63C2 becomes 0x800463C2.
  EXPECT_EQ(static_cast<std::uint32_t>(caught.code), 0x80040000u | static_cast<std::uint32_t>(c.sw));
  EXPECT_EQ(caught.description, c.description);
}

// The last digit of 63Cx is shown in decimal, so 63CF ends in "15". 63C0 does not read "0 tries"
// but shares the message of a blocked PIN, 6983.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusWordTest,
    testing::Values(StatusCase{"TwoTriesLeft", 0x63C2, std::u16string(test::kMessage12Prefix) + u"2"},
                    StatusCase{"FifteenTriesLeft", 0x63CF, std::u16string(test::kMessage12Prefix) + u"15"},
                    StatusCase{"NoTriesLeft", 0x63C0, test::kMessage8},
                    StatusCase{"Blocked", 0x6983, test::kMessage8},
                    StatusCase{"NotPersonalised", 0x6985, test::kMessage7},
                    StatusCase{"FileNotFound", 0x6A82, test::kMessage3},
                    StatusCase{"SecurityStatus", 0x6982, test::kMessage3}),
    [](const testing::TestParamInfo<StatusCase>& row) { return row.param.name; });

TEST(CardChannelTest, TransmitAccepts9000And61xxAndReturnsTheResponse) {
  test::ScriptedChannel channel;
  // 6110 announces more data, yet no further command is scripted to fetch it: the next entry
  // belongs to the second READ BINARY.
  channel.Script().Expect("00B0000002", "a1b2", 0x6110).Expect("00B0000002", "C3D4", 0x9000);
  const Answer first = channel.Transmit(ReadBinary(0, 2));
  EXPECT_EQ(first.Data, (crypto::Bytes{0xA1, 0xB2}));
  // Text keeps the letter case of the terminal's answer, while Data holds the decoded bytes.
  EXPECT_EQ(first.Text, "a1b2");
  EXPECT_EQ(channel.Transmit(ReadBinary(0, 2)).Text, "C3D4");
}

TEST(CardChannelTest, ExchangeReturnsAnyStatusWordUnjudged) {
  test::ScriptedChannel channel;
  // Transmit would throw for 63C1; a caller that needs the remaining tries uses Exchange and reads
  // the status word itself.
  channel.Script().Expect("00200010021234", "", 0x63C1);
  const Answer answer = channel.Exchange(Verify(0x10, std::vector<std::uint8_t>{0x12, 0x34}));
  EXPECT_EQ(answer.StatusWord, 0x63C1);
  EXPECT_TRUE(answer.Data.empty());
}

TEST(CardChannelTest, AnAnswerThatIsNotHexIsACardError) {
  // U+0130 and U+0141 have the low bytes 0x30 and 0x41, so cutting them down to a byte would turn
  // them into the digits "0" and "A". The first answer also has the right length, 24 digits for 12
  // bytes, so only the digit check can refuse it.
  struct {
    const char* name;
    std::u16string response;
  } cases[] = {{"UnitWhoseLowByteIsZero", u"\u0130123456789ABCDEF01234567"},
               {"UnitWhoseLowByteIsA", u"12\u0141B"},
               {"UnitAboveFF", u"12\uFF10"},
               {"Latin1", u"12\u00C0"},
               {"AsciiLetter", u"12G4"},
               {"Blank", u"12 34"},
               {"HalfAByte", u"123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unreadable answer decides the error whatever the status word says: with 6A82 the code is
    // still E_FAIL, not 0x80046A82.
    for (LONG sw : {0x9000, 0x6A82}) {
      test::ScriptedChannel channel;
      channel.Script().Expect("00B000000C", c.response, sw);
      auto caught = CatchCardError([&] { channel.Exchange(ReadBinary(0, 12)); });
      ASSERT_TRUE(caught.thrown);
      EXPECT_EQ(caught.code, E_FAIL);
      EXPECT_EQ(caught.description, test::kMessage3);
    }
  }
}

TEST(CardChannelTest, TerminalFailureKeepsTheTerminalsErrorInformation) {
  test::ScriptedChannel channel;
  // The terminal's own code and description must come through unchanged, not replaced by one of
  // the module's messages.
  channel.Script().ExpectFailure("00A4000C023F00",
                                 {static_cast<HRESULT>(0x80100069), u"Reader", u"Karte entfernt"});
  auto caught = CatchCardError([&] { channel.Transmit(SelectFile(0x3F00)); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.code, static_cast<HRESULT>(0x80100069));
  EXPECT_EQ(caught.description, u"Karte entfernt");
}

TEST(CardChannelTest, NoTerminalIsACardError) {
  test::ScriptedChannel channel;
  // With no terminal attached the command must end in E_UNEXPECTED and a message for the user.
  channel.DropTerminal();
  auto caught = CatchCardError([&] { channel.Transmit(SelectFile(0x3F00)); });
  EXPECT_EQ(caught.code, E_UNEXPECTED);
  EXPECT_EQ(caught.description, test::kMessage3);
}

TEST(CardChannelTest, AStatusWordOutsideSixteenBitsIsACardError) {
  // Cut to sixteen bits, 0x19000 would look like the success word 9000, so the range has to be
  // checked before the value is narrowed.
  for (LONG sw : {0x19000L, -1L}) {
    test::ScriptedChannel channel;
    channel.Script().Expect("00B0000002", "1234", sw);
    auto caught = CatchCardError([&] { channel.Exchange(ReadBinary(0, 2)); });
    EXPECT_EQ(caught.code, E_FAIL) << sw;
    EXPECT_EQ(caught.description, test::kMessage3);
  }
}

// The commands' text as the terminal receives it: Lc from the data, short or extended, Le 256 as
// 00, the file and record addressing of the builders.
TEST(CardChannelTest, CommandsReachTheTerminalAsTheirIsoEncoding) {
  const std::vector<std::uint8_t> aid{0xD2, 0x76, 0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00};
  // 256 data bytes are one more than a single length byte can express, so Lc takes the extended
  // form 00 01 00.
  const std::vector<std::uint8_t> block256(256, 0xAB);
  std::string block256Text;
  for (int i = 0; i < 256; ++i)
    block256Text += "AB";
  // With a short file id, P1 is 0x80 plus the id, so 0x11 gives 91 and P2 carries the offset. A
  // length of 300 without data is written as 00 01 2C.
  struct {
    const char* name;
    Command command;
    std::string text;
  } cases[] = {
      {"SelectAid", SelectAid(aid), "00A4040C09D2760000254E500100"},
      {"SelectFileAnswering", SelectFile(0xB300, 0x00, 0x00), "00A4000002B300"},
      {"SelectEfUnderDf", SelectFile(0x0013, 0x02), "00A4020C020013"},
      {"ReadBinaryLe256", ReadBinary(0x0100, 256), "00B0010000"},
      {"ReadBinaryShortFileId", ReadBinary(0x11, 0x20, 0x20), "00B0912020"},
      {"ReadRecord", ReadRecord(2, 0x04), "00B2020400"},
      {"UpdateRecordExtendedLc", UpdateRecord(1, 0x94, block256), "00DC0194000100" + block256Text},
      {"ManageSecurityEnvironmentRestore", ManageSecurityEnvironment(0xF3, 0x01), "0022F301"},
      {"DecipherCaseFour", PerformSecurityOperation(0x80, 0x86, std::vector<std::uint8_t>{0x00, 0x11}, 256),
       "002A808602001100"},
      {"ExtendedLeWithoutData", ReadBinary(0, 300), "00B0000000012C"},
      {"GetChallenge", GetChallenge(8), "0084000008"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedChannel channel;
    channel.Script().Expect(c.text, "");
    channel.Exchange(c.command);
    EXPECT_EQ(channel.Script().Commands().back(), c.text);
  }
}

TEST(CardChannelTest, ACommandNoApduCanCarryIsRefusedBeforeAnythingIsSent) {
  test::ScriptedChannel channel;
  // An extended Lc ends at 65535, so 65536 bytes are one too many.
  EXPECT_THROW(channel.Exchange(UpdateBinary(0, std::vector<std::uint8_t>(65536, 0))), std::length_error);
  // The top bit of P1 marks a short file id, which leaves 15 bits for an offset: 0x7FFF is the
  // highest.
  EXPECT_THROW(ReadBinary(0x8000, 1), std::invalid_argument);
  // A short file id has five bits, and the value 31 is not a valid one.
  EXPECT_THROW(ReadBinary(0x1F, 0, 1), std::invalid_argument);
  EXPECT_EQ(channel.Script().Calls().size(), 0u);
}

TEST(CardChannelTest, ReadBinaryRangeReadsWholePiecesWithinTheOffsetLimit) {
  test::ScriptedChannel channel;
  // Three bytes from offset 4 in pieces of two become two bytes at 4 and one byte at 6.
  channel.Script().Expect("00B0000402", "0102").Expect("00B0000601", "03");
  EXPECT_EQ(channel.ReadBinaryRange(4, 3, 2), (crypto::Bytes{1, 2, 3}));

  test::ScriptedChannel shortPiece;
  // A piece shorter than requested is an error; the caller never gets a partly filled range.
  shortPiece.Script().Expect("00B0000002", "01");
  EXPECT_EQ(CatchCardError([&] { shortPiece.ReadBinaryRange(0, 2, 2); }).code, E_FAIL);

  test::ScriptedChannel beyond;
  // Two bytes from the last offset would run past the limit, and the range is refused before its
  // first piece is read.
  EXPECT_EQ(CatchCardError([&] { beyond.ReadBinaryRange(kMaxBinaryOffset, 2, 2); }).code, E_FAIL);
  EXPECT_EQ(beyond.Script().Calls().size(), 0u);
}

} // namespace
} // namespace zev::cards
