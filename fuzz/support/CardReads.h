// The operations of a card object that decode what the card answers, in the order a host runs
// them: opening, login, contact selection, key loading, key and certificate reads, the signature
// counter, the contact document, and a contact written back from what was read.
#pragma once

#include <initializer_list>

#include <oleauto.h>

#include "cards/Chipcard.h"

namespace zev::fuzz {

// contactSeed picks the contact when the card's default is not one of its contacts.
void RunCardReads(cards::Chipcard& card, unsigned contactSeed, bool keypad,
                  std::initializer_list<LONG> keyIds);

} // namespace zev::fuzz
