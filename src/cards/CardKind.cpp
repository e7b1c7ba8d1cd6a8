/*
 * Finds the card object for the inserted card by sending each kind's SELECT through the channel
 * and weighing the claims by precedence. The table's order decides who is asked first, its
 * precedence who wins. A failed terminal call leaves DetectCard as an exception; it does not count
 * as "no claim".
 */
#include "cards/CardKind.h"

#include <algorithm>

#include "cards/GDChipcard.h"
#include "cards/KavioZKAChipcard.h"
#include "cards/OrlanetChipcard.h"

namespace zev::cards {

namespace {

const CardKind kKinds[] = {
    {"Orlanet", OrlanetChipcard::kApplicationId, 2, &CreateChipcard<OrlanetChipcard>},
    {"GD", GDChipcard::kApplicationId, 0, &CreateChipcard<GDChipcard>},
    {"ZKA", ZKAChipcard::kApplicationId, 1, &CreateChipcard<ZKAChipcard>},
};

// A kind claims the card only with a plain 9000 to its SELECT.
constexpr StatusWordRule kClaimRules[] = {{kStatusCompleted, 0xFFFF, StatusMeaning::Success},
                                          {0x0000, 0x0000, StatusMeaning::CardError}};

} // namespace

std::span<const CardKind> CardKinds() {
  return kKinds;
}

std::unique_ptr<Chipcard> DetectCard(CardChannel& channel, std::span<const CardKind> kinds) {
  static const StatusWordTable claims(kClaimRules, nullptr);
  const CardKind* claimed = nullptr;
  for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
    if (claimed && kind->Precedence <= claimed->Precedence)
      continue;
    if (claims.Succeeded(channel.Exchange(SelectAid(kind->ApplicationId)).StatusWord))
      claimed = &*kind;
    // Stops once no later kind could outrank the claim: Orlanet (2) ends the walk after one
    // SELECT, while GD (0) still lets ZKA (1) be asked. If ZKA then refuses, the last SELECT sent
    // was not the winner's, so a card object must select its own application again.
    if (claimed && std::none_of(kind + 1, kinds.end(), [&](const CardKind& later) {
          return later.Precedence > claimed->Precedence;
        }))
      break;
  }
  return claimed ? claimed->Create(channel) : nullptr;
}

} // namespace zev::cards
