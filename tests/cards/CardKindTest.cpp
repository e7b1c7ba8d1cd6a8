/*
 * Checks which card class DetectCard picks from the answers to the SELECT commands of the three
 * card applications. Each case scripts the probes in the order they must arrive, runs the
 * detection, and compares the class of the result with a card made by the matching entry of
 * CardKinds.
 */
#include "cards/CardKind.h"

#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedChannel.h"

namespace zev::cards {
namespace {

constexpr const char* kSelectOrlanet = "00A4040C09D27600006748420100";
constexpr const char* kSelectGD = "00A4040C09D27600007448420110";
constexpr const char* kSelectZKA = "00A4040C09D2760000254E500100";

// Detection asks the kinds in order and keeps asking only kinds that would win over the claim.
TEST(CardKindTest, DetectionWalksTheKindsInOrderAndTheHigherPrecedenceWins) {
  struct Probe {
    const char* command;
    LONG sw;
  };
  // A null kind means that no card may be returned. 6100 and 6283 do not claim a card, although
  // Transmit accepts 61xx as success.
  struct {
    const char* name;
    std::vector<Probe> probes;
    const char* kind;
  } cases[] = {
      {"OrlanetIsTakenAtOnce", {{kSelectOrlanet, 0x9000}}, "Orlanet"},
      {"GDAlone", {{kSelectOrlanet, 0x6A82}, {kSelectGD, 0x9000}, {kSelectZKA, 0x6A82}}, "GD"},
      {"GDAndZKAIsZKA", {{kSelectOrlanet, 0x6A82}, {kSelectGD, 0x9000}, {kSelectZKA, 0x9000}}, "ZKA"},
      {"ZKAAlone", {{kSelectOrlanet, 0x6A82}, {kSelectGD, 0x6A82}, {kSelectZKA, 0x9000}}, "ZKA"},
      {"OnlyAPlain9000Claims",
       {{kSelectOrlanet, 0x6100}, {kSelectGD, 0x6283}, {kSelectZKA, 0x6A82}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedChannel channel;
    for (const Probe& probe : c.probes)
      channel.Script().Expect(probe.command, "", probe.sw);
    const std::unique_ptr<Chipcard> card = DetectCard(channel);
    // Unused entries reveal a detection that stopped too early, for example at GD without asking
    // for ZKA.
    EXPECT_TRUE(channel.Script().VerifyAllConsumed());
    if (!c.kind) {
      EXPECT_EQ(card, nullptr);
      continue;
    }
    ASSERT_NE(card, nullptr);
    const CardKind* expected = nullptr;
    for (const CardKind& kind : CardKinds())
      if (std::string(kind.Name) == c.kind)
        expected = &kind;
    ASSERT_NE(expected, nullptr);
    // The reference card gets a channel of its own, so creating it cannot touch the script under
    // test.
    test::ScriptedChannel other;
    const std::unique_ptr<Chipcard> made = expected->Create(other);
    // typeid on a reference to a polymorphic class gives the class of the actual object; applied
    // to the two pointers it would be the same for any pair of cards.
    const Chipcard& detected = *card;
    const Chipcard& ofKind = *made;
    EXPECT_EQ(typeid(detected), typeid(ofKind));
  }
}

} // namespace
} // namespace zev::cards
