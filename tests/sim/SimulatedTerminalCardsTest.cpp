// The simulated terminal's keypad commands against the virtual cards of each kind, with the
// templates and reader commands the card kinds of the module send.
#include "sim/SimulatedTerminal.h"

#include <gtest/gtest.h>

#include "base/Bstr.h"
#include "support/TempRegistryRoot.h"

namespace zev::sim {
namespace {

// Runs the PIN entry of the simulated terminal against real virtual cards instead of a scripted
// one, once per card kind. SetUp writes a card image, inserts it and powers the card. A test then
// sends the kind's preparatory command, queues the digits that the keypad will deliver, and lets
// the terminal build the card command from the template. The status word that comes back is the
// card's own verdict on the PIN.
struct KeypadCase {
  const char* name;
  CardKind kind;
  std::u16string select; // what the card kind sends before the PIN command
  std::u16string tpl;
  LONG n1, n2, n3;
  std::u16string changeOnReader; // empty: the kind has no PIN change on the keypad
};

// GoogleTest finds this overload by argument lookup and prints the row's name in place of a dump
// of its bytes.
void PrintTo(const KeypadCase& c, std::ostream* os) {
  *os << c.name;
}

class SimulatedTerminalCardsTest : public ::testing::TestWithParam<KeypadCase> {
protected:
  void SetUp() override {
    NewCardOptions options;
    options.kind = GetParam().kind;
    options.pin = "123456";
    image = (registry.Path() / "card.json").string();
    CreateCardImage(image, options);
    terminal->InsertCardImage(image);
    ASSERT_EQ(terminal->OpenCT(), S_OK);
    ASSERT_EQ(terminal->RequestICC(), S_OK);
  }

  // The status word stays 0 if the call itself fails, so it cannot pass for a success.
  LONG Execute(const std::u16string& command) {
    Bstr response;
    LONG sw = 0;
    EXPECT_EQ(terminal->ExecuteCommand(Bstr(command).Get(), response.Put(), &sw), S_OK);
    return sw;
  }

  // The PIN must be queued before SecureVerify, which takes it from the queue and does not wait. A
  // wrong PIN is still S_OK for the call; the returned status word tells the difference.
  LONG VerifyOnKeypad(const char* pin) {
    const KeypadCase& c = GetParam();
    Execute(c.select);
    terminal->QueueKeypadPin(pin);
    LONG sw = 0;
    EXPECT_EQ(terminal->SecureVerify(Bstr(c.tpl).Get(), c.n1, c.n2, c.n3, &sw), S_OK);
    return sw;
  }

  // Declared first and so destroyed last: the terminal is released before the folder that holds
  // its card image.
  zev::test::TempRegistryRoot registry;
  std::string image;
  ComPtr<SimulatedTerminal> terminal = SimulatedTerminal::Create();
};

// The mask drops the number of tries left, so 63C2 and 63C1 both pass as a wrong PIN.
TEST_P(SimulatedTerminalCardsTest, CardAcceptsTheRightPinFromTheKeypadOnly) {
  EXPECT_EQ(VerifyOnKeypad("654321") & 0xFFF0, 0x63C0);
  EXPECT_EQ(VerifyOnKeypad("123456"), 0x9000);
}

// The old PIN is queued before the new one, as the keypad delivers entries in that order. The card
// is requested again before the new PIN is tried, and the new PIN is one digit shorter, so a
// length kept from the old one would show.
TEST_P(SimulatedTerminalCardsTest, PinChangedOnTheKeypadHolds) {
  const KeypadCase& c = GetParam();
  if (c.changeOnReader.empty())
    GTEST_SKIP() << "no PIN change on the keypad for this kind";
  Execute(c.select);
  terminal->QueueKeypadPin("123456");
  terminal->QueueKeypadPin("24680");
  LONG sw = 0;
  ASSERT_EQ(terminal->ExecuteReaderCommand(Bstr(c.changeOnReader).Get(), &sw), S_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(terminal->RequestICC(), S_OK);
  EXPECT_EQ(VerifyOnKeypad("24680"), 0x9000);
}

// The templates differ in where the digits go. Orlanet brings a format-2 block of filler, GD has
// eight blanks to be overwritten with ASCII digits, and ZKA has a bare header to which length and
// digits are appended.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SimulatedTerminalCardsTest,
    ::testing::Values(
        KeypadCase{"Orlanet", CardKind::Orlanet, u"00A4040C09D27600006748420100",
                   u"002000900826FFFFFFFFFFFFFF", 7, 0, 0, u""},
        KeypadCase{"GD", CardKind::GD, u"00A4040C09D27600007448420110", u"00200090082020202020202020", 6, 0,
                   1, u"1A521801060E002400901020202020202020202020202020202020"},
        KeypadCase{"ZKA", CardKind::ZKA, u"0022F301", u"00200003", 6, 0, 1,
                   u"26501B4269747465204B617274656E2D0A50494E2065696E676562656E20520701060000240003"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace zev::sim
