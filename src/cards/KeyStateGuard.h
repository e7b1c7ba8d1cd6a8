// Keeps a key's state byte on the card at 16 (active) for one card operation: the card signs
// and deciphers only with an active key, while the state the host manages stays as it was.
#pragma once

#include <cstdint>

#include <windows.h>

namespace zev::cards {

class GDChipcard;

class KeyStateGuard {
public:
  // Activates the key on the card unless it already is; throws what the write throws.
  KeyStateGuard(GDChipcard& card, LONG keyId);
  // Writes the remembered state back; an error of that write is swallowed, so the caller sees
  // the operation's own error.
  ~KeyStateGuard();
  KeyStateGuard(const KeyStateGuard&) = delete;
  KeyStateGuard& operator=(const KeyStateGuard&) = delete;

private:
  GDChipcard& card_;
  LONG keyId_;
  std::uint8_t remembered_;
};

} // namespace zev::cards
