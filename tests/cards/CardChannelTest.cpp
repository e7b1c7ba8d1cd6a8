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
  auto caught = CatchCardError([&] { channel.Transmit("00B0000004"); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(static_cast<std::uint32_t>(caught.code), 0x80040000u | static_cast<std::uint32_t>(c.sw));
  EXPECT_EQ(caught.description, c.description);
}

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
  channel.Script().Expect("00B0000002", "a1b2", 0x6110).Expect("00B0000002", "C3D4", 0x9000);
  EXPECT_EQ(channel.Transmit("00B0000002"), "a1b2");
  EXPECT_EQ(channel.Transmit("00B0000002"), "C3D4");
}

TEST(CardChannelTest, ExchangeReturnsAnyStatusWordUnjudged) {
  test::ScriptedChannel channel;
  channel.Script().Expect("0020001008", "", 0x63C1);
  std::string response = "stale";
  EXPECT_EQ(channel.Exchange("0020001008", response), 0x63C1);
  EXPECT_EQ(response, "");
}

TEST(CardChannelTest, AnAnswerThatIsNotHexIsACardError) {
  struct {
    const char* name;
    std::u16string response;
  } cases[] = {{"UnitWhoseLowByteIsZero", u"\u0130123456789ABCDEF01234567"},
               {"UnitWhoseLowByteIsA", u"12\u0141B"},
               {"UnitAboveFF", u"12\uFF10"},
               {"Latin1", u"12\u00C0"},
               {"AsciiLetter", u"12G4"},
               {"Blank", u"12 34"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (LONG sw : {0x9000, 0x6A82}) {
      test::ScriptedChannel channel;
      channel.Script().Expect("00B000000C", c.response, sw);
      std::string response;
      auto caught = CatchCardError([&] { channel.Exchange("00B000000C", response); });
      ASSERT_TRUE(caught.thrown);
      EXPECT_EQ(caught.code, E_FAIL);
      EXPECT_EQ(caught.description, test::kMessage3);
    }
  }
}

TEST(CardChannelTest, TerminalFailureKeepsTheTerminalsErrorInformation) {
  test::ScriptedChannel channel;
  channel.Script().ExpectFailure("00A4000C023F00",
                                 {static_cast<HRESULT>(0x80100069), u"Reader", u"Karte entfernt"});
  auto caught = CatchCardError([&] { channel.Transmit("00A4000C023F00"); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.code, static_cast<HRESULT>(0x80100069));
  EXPECT_EQ(caught.description, u"Karte entfernt");
}

TEST(CardChannelTest, NoTerminalIsACardError) {
  test::ScriptedChannel channel;
  channel.DropTerminal();
  auto caught = CatchCardError([&] { channel.Transmit("00A4000C023F00"); });
  EXPECT_EQ(caught.code, E_UNEXPECTED);
  EXPECT_EQ(caught.description, test::kMessage3);
}

} // namespace
} // namespace zev::cards
