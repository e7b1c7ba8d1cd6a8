/*
 * Checks how the number returned by a PIN entry on the reader's keypad becomes a result for the
 * caller. One test feeds raw numbers to Classify and compares the kind of outcome and, where it
 * counts, the status word. The other passes such numbers with a set of rules to
 * AcceptKeypadOutcome, which returns true for a verified PIN, returns false for a cancelled or
 * refused one, or throws the error that the rules name. Its rows run the common rules and a set
 * defined here over largely the same numbers, so that the differences come from the rules alone.
 */
#include "cards/KeypadOutcome.h"

#include <string>

#include <zev/zevterminal.h>

#include <gtest/gtest.h>

#include "support/ExpectedErrors.h"

namespace zev::cards {
namespace {

TEST(KeypadOutcomeTest, ClassifiesTheReadersOutcomesApartFromTheCardsStatusWords) {
  struct {
    LONG terminalResult;
    KeypadResult result;
    LONG statusWord;
  } cases[] = {
      {kZevPinEntryTimeout, KeypadResult::TimedOut, 0},
      {kZevPinEntryCancelled, KeypadResult::Cancelled, 0},
      {0x9000, KeypadResult::Verified, 0x9000},
      // The reader's numbers lie above 16 bits: the card's 6400 and 6401 are status words.
      {0x6400, KeypadResult::StatusWord, 0x6400},
      {0x6401, KeypadResult::StatusWord, 0x6401},
      {0x63C2, KeypadResult::StatusWord, 0x63C2},
      {0x6983, KeypadResult::StatusWord, 0x6983},
      {0x6100, KeypadResult::StatusWord, 0x6100},
  };
  for (const auto& c : cases) {
    // Names the row in hex when a check fails, for example 63c2, since the loop runs all rows
    // within one test.
    SCOPED_TRACE(testing::Message() << std::hex << c.terminalResult);
    const KeypadOutcome outcome = KeypadOutcome::Classify(c.terminalResult);
    EXPECT_EQ(outcome.Result, c.result);
    // A timeout or a cancellation comes from the reader and carries no status word of the card, so
    // the zeros in those two rows are fillers and are not compared.
    if (c.result == KeypadResult::StatusWord || c.result == KeypadResult::Verified) {
      EXPECT_EQ(outcome.StatusWord, c.statusWord);
    }
  }
}

constexpr char kSource[] = "KeypadOutcomeTest";
constexpr StatusWordRule kOwnStatusRules[] = {
    {0x6400, 0xFFFF, StatusMeaning::TransportPin, {static_cast<HRESULT>(0x8010006F), 5, kSource, 10}},
    {0x6983, 0xFFFF, StatusMeaning::Blocked, {static_cast<HRESULT>(0x80046983), 8, kSource, 20}},
    {0x0000, 0x0000, StatusMeaning::Refused},
};
const StatusWordTable kOwnStatusWords{kOwnStatusRules};
// Beside the common rules, the other shape a kind uses: some status words named by the kind
// itself and the rest counted as a refused PIN.
const KeypadRules kOwnRules{{static_cast<HRESULT>(0x8010006F), 5, kSource, 30}, kOwnStatusWords};

// The error decides which fields count: with S_OK the row expects a return value, and description
// and line are ignored; otherwise it expects a throw, and accepted is ignored.
struct MappingCase {
  const char* name;
  const KeypadRules* rules;
  LONG terminalResult;
  // Without an error: what the entry returns.
  bool accepted;
  HRESULT error;
  std::u16string description;
  // The recorded source line; 0 = no source recorded.
  int line;
};

class KeypadMappingTest : public testing::TestWithParam<MappingCase> {};

TEST_P(KeypadMappingTest, TurnsTheOutcomeIntoTheKindsResultOrError) {
  const MappingCase& c = GetParam();
  bool accepted = false;
  int line = -1;
  std::string file;
  // The inner handler picks up the source line and file, then rethrows the same exception so that
  // CatchCardError still sees it and can supply the code and description.
  const test::CaughtError caught = test::CatchCardError([&] {
    try {
      accepted = AcceptKeypadOutcome(c.terminalResult, *c.rules);
    } catch (const svCOM::Exception& e) {
      line = e.Line();
      file = e.File();
      throw;
    }
  });
  // Since accepted starts as false, a throw would look like a refusal here; the check of thrown
  // tells the two apart.
  if (c.error == S_OK) {
    EXPECT_FALSE(caught.thrown);
    EXPECT_EQ(accepted, c.accepted);
    return;
  }
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.code, c.error);
  EXPECT_EQ(caught.description, c.description);
  EXPECT_EQ(line, c.line);
  EXPECT_EQ(file, c.line ? kSource : "");
}

// The last digit of 0x63C2 is the number of tries left, here 2, and it ends the message text.
const std::u16string kTries2 = std::u16string(test::kMessage12Prefix) + u"2";

// The same number can end differently under the two sets: 0x63C2 throws 0x800463C2 under the
// common rules but returns false under the own ones, and 0x6400 gives 0x80046400 or 0x8010006F.
// The row names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, KeypadMappingTest,
    testing::Values(MappingCase{"CommonVerified", &kCommonKeypadRules, 0x9000, true, S_OK, u"", 0},
                    MappingCase{"CommonCancelled", &kCommonKeypadRules, kZevPinEntryCancelled, false, S_OK,
                                u"", 0},
                    MappingCase{"CommonTimedOut", &kCommonKeypadRules, kZevPinEntryTimeout, false,
                                RPC_E_TIMEOUT, test::kMessage13, 0},
                    MappingCase{"CommonTriesLeft", &kCommonKeypadRules, 0x63C2, false,
                                static_cast<HRESULT>(0x800463C2), kTries2, 0},
                    MappingCase{"CommonBlocked", &kCommonKeypadRules, 0x6983, false,
                                static_cast<HRESULT>(0x80046983), test::kMessage8, 0},
                    MappingCase{"CommonCardsOwnTimeOut", &kCommonKeypadRules, 0x6400, false,
                                static_cast<HRESULT>(0x80046400), test::kMessage3, 0},
                    MappingCase{"OwnVerified", &kOwnRules, 0x9000, true, S_OK, u"", 0},
                    MappingCase{"OwnCancelled", &kOwnRules, kZevPinEntryCancelled, false, S_OK, u"", 0},
                    MappingCase{"OwnTimedOut", &kOwnRules, kZevPinEntryTimeout, false,
                                static_cast<HRESULT>(0x8010006F), test::kMessage5, 30},
                    MappingCase{"OwnCardsTimeOut", &kOwnRules, 0x6400, false,
                                static_cast<HRESULT>(0x8010006F), test::kMessage5, 10},
                    MappingCase{"OwnBlocked", &kOwnRules, 0x6983, false, static_cast<HRESULT>(0x80046983),
                                test::kMessage8, 20},
                    MappingCase{"OwnOtherStatusWordRefuses", &kOwnRules, 0x63C2, false, S_OK, u"", 0}),
    [](const testing::TestParamInfo<MappingCase>& row) { return row.param.name; });

} // namespace
} // namespace zev::cards
