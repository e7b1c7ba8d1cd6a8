// Puts a card object on a contact without the card traffic of choosing one, for tests that
// script only the traffic of the operation under test.
#pragma once

#include "cards/Chipcard.h"

namespace zev::test {

inline void PutOnContact(cards::Chipcard& card, LONG contactIndex) {
  struct Access : cards::Chipcard {
    static void Set(cards::Chipcard& c, LONG index) { (c.*&Access::SetContactIndex)(index); }
  };
  Access::Set(card, contactIndex);
}

} // namespace zev::test
