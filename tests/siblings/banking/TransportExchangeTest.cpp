// The transport status words as both terminals resolve them.
#include <gtest/gtest.h>

#include "siblings/banking/FakePcsc.h"
#include "terminals/common/TransportExchange.h"

namespace zev::test {
namespace {

using crypto::SecureBytes;

// Plays a card against TransportExchange, which repeats or continues a command until its status
// word is final. Each table row lists the commands expected to be sent and the answer to each; the
// callback compares, answers and moves on one round. A separate test checks the limit on rounds.
struct Round {
  const char* sent;
  const char* answer;
};

struct TransportCase {
  const char* name;
  const char* command;
  std::vector<Round> rounds;
  const char* result;
};

// After 6Cxx the new Le replaces an existing one or is appended, depending on the shape of the
// command. In the malformed row Lc promises four bytes and one follows, so there is no place for
// Le and 6C02 is returned as it is.
const TransportCase kCases[] = {
    {"FinalAtOnce", "00B0000004", {{"00B0000004", "010203049000"}}, "010203049000"},
    {"GetResponseJoinsTheData",
     "00A4000C023F00",
     {{"00A4000C023F00", "AABB6103"}, {"00C0000003", "CCDDEE6102"}, {"00C0000002", "FF009000"}},
     "AABBCCDDEEFF009000"},
    {"WrongLeReplacesLeOfCase2",
     "00B0000000",
     {{"00B0000000", "6C05"}, {"00B0000005", "11223344559000"}},
     "11223344559000"},
    {"WrongLeAddsLeToCase1", "00CA0101", {{"00CA0101", "6C02"}, {"00CA010102", "41429000"}}, "41429000"},
    {"WrongLeAddsLeToCase3",
     "80CA0000020101",
     {{"80CA0000020101", "6C04"}, {"80CA000002010104", "010203049000"}},
     "010203049000"},
    {"WrongLeReplacesLeOfCase4",
     "80CA000002010100",
     {{"80CA000002010100", "6C01"}, {"80CA000002010101", "339000"}},
     "339000"},
    {"WrongLeOnMalformedCommandIsFinal", "00B000000401", {{"00B000000401", "6C02"}}, "6C02"},
    {"ErrorIsFinal", "0020009008", {{"0020009008", "63C2"}}, "63C2"},
};

class TransportExchangeTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportExchangeTest, SendsTheRoundsAndReturnsTheFinalAnswer) {
  const TransportCase& c = GetParam();
  std::size_t round = 0;
  SecureBytes result = siblings::TransportExchange(SecureHex(c.command), [&](const SecureBytes& sent) {
    EXPECT_LT(round, c.rounds.size());
    // A round too many must not index past the list; 6F00 is a final status and ends the exchange.
    if (round >= c.rounds.size())
      return SecureHex("6F00");
    EXPECT_EQ(sent, SecureHex(c.rounds[round].sent)) << "round " << round;
    return SecureHex(c.rounds[round++].answer);
  });
  // Catches an exchange that stopped too early, which the callback cannot notice.
  EXPECT_EQ(round, c.rounds.size());
  EXPECT_EQ(result, SecureHex(c.result));
}

INSTANTIATE_TEST_SUITE_P(StatusWords, TransportExchangeTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TransportExchangeLimitTest, ACardThatKeepsAskingIsGivenUpOn) {
  int rounds = 0;
  SecureBytes result = siblings::TransportExchange(SecureHex("00B0000000"), [&](const SecureBytes&) {
    ++rounds;
    return SecureHex("AA6101");
  });
  // Every answer asks for more, so only the limit ends the loop. Each of the 32 rounds adds one
  // AA, and the last 6101 is returned unresolved behind them.
  EXPECT_EQ(rounds, 32);
  EXPECT_EQ(result.size(), 32u + 2u);
  EXPECT_EQ(siblings::StatusWordOf(result), 0x6101);
}

} // namespace
} // namespace zev::test
