// Puts a card object on a contact, or gives it a contact's texts, without the card traffic of
// choosing or storing one, for tests that script only the traffic of the operation under test.
#pragma once

#include "cards/Chipcard.h"

namespace zev::test {

inline void PutOnContact(cards::Chipcard& card, LONG contactIndex) {
  struct Access : cards::Chipcard {
    static void Set(cards::Chipcard& c, LONG index) { (c.*&Access::SetContactIndex)(index); }
  };
  Access::Set(card, contactIndex);
}

// The card object's contact texts, to change without the card traffic of storing them.
inline cards::Contact& ContactOf(cards::Chipcard& card) {
  struct Access : cards::Chipcard {
    static cards::Contact& Get(cards::Chipcard& c) { return c.*&Access::contact_; }
  };
  return Access::Get(card);
}

// The card identification and security procedure version the card object holds, to set without
// the card traffic that reads them.
inline Bstr& CidOf(cards::Chipcard& card) {
  struct Access : cards::Chipcard {
    static Bstr& Get(cards::Chipcard& c) { return c.*&Access::cid_; }
  };
  return Access::Get(card);
}
inline Bstr& SecurityProcedureVersionOf(cards::Chipcard& card) {
  struct Access : cards::Chipcard {
    static Bstr& Get(cards::Chipcard& c) { return c.*&Access::securityProcedureVersion_; }
  };
  return Access::Get(card);
}

} // namespace zev::test
