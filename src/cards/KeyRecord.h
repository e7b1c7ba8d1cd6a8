#pragma once

#include <windows.h>

namespace zev::cards {

inline constexpr LONG kKeyStateActive = 16;
inline constexpr LONG kKeyStatePresent = 7;
inline constexpr LONG kKeyStateMissing = 8;

// One per key ID: what the card says about the key of the current contact.
struct KeyRecord {
  LONG State = kKeyStateMissing;
  LONG Number = 0;
  LONG Version = 0;
  LONG CertificateType = 0;
};

} // namespace zev::cards
