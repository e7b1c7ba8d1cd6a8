// A fourth card kind, known only to the tests, added on both sides the way any kind is: its
// virtual card class with a row beside the simulator's kinds, its Chipcard class with a row beside
// the module's kinds. Detection finds it, and the card object drives its card.
#include <gtest/gtest.h>

#include <typeinfo>
#include <vector>

#include <objbase.h>
#include <zev/ComPtr.h>

#include "cards/CardKind.h"
#include "errors/Bstr.h"
#include "sim/VirtualCard.h"
#include "support/ExpectedErrors.h"
#include "support/TempRegistryRoot.h"
#include "support/TestKindCard.h"
#include "support/TestKindChipcard.h"
#include "terminals/sim/SimulatedTerminal.h"

namespace zev::test {
namespace {

// The channel that detection and the card object send their commands through. It keeps a plain
// reference and takes no COM reference, so the fixture's terminal has to outlive it.
class TerminalChannel final : public cards::CardChannel {
public:
  explicit TerminalChannel(IZEVCardTerminal& terminal) : terminal_(terminal) {}
  IZEVCardTerminal& Terminal() override { return terminal_; }

private:
  IZEVCardTerminal& terminal_;
};

class AddedCardKindTest : public testing::Test {
protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Works on copies of the built-in tables, so the extra row is seen only where a test passes
    // the copy.
    std::vector<sim::VirtualCardKind> virtualKinds(sim::BuiltInCardKinds().begin(),
                                                   sim::BuiltInCardKinds().end());
    virtualKinds.push_back(kTestCardKind);
    sim::NewCardOptions options;
    options.kind = kTestCardKind.kind;
    options.pin = "4711";
    options.signatureCounter = 41;
    const std::string image = (registry.Path() / "test.json").string();
    // Creating and opening the image both take the extended table, because the added kind has its
    // row only there.
    sim::CreateCardImage(image, options, virtualKinds);
    terminal = sim::SimulatedTerminal::Create();
    terminal->InsertCard(sim::OpenCardImage(image, virtualKinds));
    // Detection sends commands at once, so the terminal has to be open and the card requested
    // beforehand.
    ASSERT_EQ(terminal->OpenCT(), S_OK);
    ASSERT_EQ(terminal->RequestICC(), S_OK);
    hostKinds.assign(cards::CardKinds().begin(), cards::CardKinds().end());
    hostKinds.push_back(kTestChipcardKind);
  }
  void TearDown() override {
    // Released by hand, because a member would otherwise live on until after CoUninitialize.
    terminal.Reset();
    CoUninitialize();
  }

  TempRegistryRoot registry;
  ComPtr<sim::SimulatedTerminal> terminal;
  std::vector<cards::CardKind> hostKinds;
};

// The first detection, with the default table, finds nothing and must leave the card in a state
// where the second one, on the same channel, still succeeds.
TEST_F(AddedCardKindTest, OnlyTheTableWithItsRowClaimsTheCard) {
  TerminalChannel channel(*terminal.Get());
  EXPECT_EQ(cards::DetectCard(channel), nullptr);
  const std::unique_ptr<cards::Chipcard> card = cards::DetectCard(channel, hostKinds);
  ASSERT_NE(card, nullptr);
  // typeid needs a reference to the object to yield its dynamic type; the pointer would give only
  // the declared one.
  const cards::Chipcard& detected = *card;
  EXPECT_EQ(typeid(detected), typeid(TestKindChipcard));
}

TEST_F(AddedCardKindTest, TheCardObjectReadsTheCardIdVerifiesThePinAndCounts) {
  TerminalChannel channel(*terminal.Get());
  const std::unique_ptr<cards::Chipcard> card = cards::DetectCard(channel, hostKinds);
  ASSERT_NE(card, nullptr);
  card->Open();
  EXPECT_EQ(card->CID().Length(), 24u);

  const CaughtError wrong = CatchCardError([&] { card->VerifyPin(Bstr(u"1234").Get(), false); });
  EXPECT_EQ(static_cast<std::uint32_t>(wrong.code), 0x800463C2u);
  EXPECT_TRUE(card->VerifyPin(Bstr(u"4711").Get(), false));
  EXPECT_EQ(card->GetSignatureID(), 42);
  EXPECT_EQ(card->GetSignatureID(), 43);
  const CaughtError keypad = CatchCardError([&] { card->VerifyPin(nullptr, true); });
  EXPECT_EQ(keypad.code, E_NOTIMPL);
}

} // namespace
} // namespace zev::test
