/*
 * Sets a key's state byte to active and writes it to the card on construction, then restores and
 * writes the old byte on destruction.
 */
#include "cards/KeyStateGuard.h"

#include "cards/GDChipcard.h"
#include "cards/KeyRecord.h"

namespace zev::cards {

KeyStateGuard::KeyStateGuard(GDChipcard& card, LONG keyId)
    : card_(card), keyId_(keyId), remembered_(card.KeyStateByte(keyId)) {
  if (remembered_ == kKeyStateActive)
    return;
  card_.KeyStateByte(keyId_) = kKeyStateActive;
  try {
    card_.WriteKeyStates();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the byte is put back here.
    card_.KeyStateByte(keyId_) = remembered_;
    throw;
  }
}

KeyStateGuard::~KeyStateGuard() {
  if (remembered_ == kKeyStateActive)
    return;
  card_.KeyStateByte(keyId_) = remembered_;
  try {
    card_.WriteKeyStates();
  } catch (...) {
  }
}

} // namespace zev::cards
