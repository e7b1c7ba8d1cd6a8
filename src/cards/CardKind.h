// The card kinds the module knows. Each claims its cards by the answer to a SELECT of its
// application; detection walks the kinds in order, and a card that more than one kind claims goes
// to the kind of highest precedence. A kind is one card class plus one row here.
#pragma once

#include <memory>
#include <span>

#include "cards/Chipcard.h"
#include "cards/Command.h"

namespace zev::cards {

struct CardKind {
  const char* Name;
  ByteSpan ApplicationId;
  // Once a kind has claimed the card, only kinds of higher precedence are asked further.
  int Precedence;
  std::unique_ptr<Chipcard> (*Create)(CardChannel& owner);
};

template <typename Card> std::unique_ptr<Chipcard> CreateChipcard(CardChannel& owner) {
  return std::make_unique<Card>(owner);
}

// Orlanet, GD, ZKA: an Orlanet card is taken at once; GD and ZKA are both asked for, and a card
// answering both is a ZKA card.
std::span<const CardKind> CardKinds();

// The card object of the kind that claims the terminal's card, or nullptr when none does.
std::unique_ptr<Chipcard> DetectCard(CardChannel& channel, std::span<const CardKind> kinds = CardKinds());

} // namespace zev::cards
