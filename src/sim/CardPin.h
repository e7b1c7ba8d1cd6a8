// Reference data of a DF (PIN or another secret) with its retry counter.
#pragma once

#include <cstdint>
#include <string>

#include "sim/VirtualCard.h"

namespace zev::sim {

struct CardPin {
  static constexpr int kMaxTries = 3;

  std::uint8_t reference = 0; // as P2 of VERIFY; the low five bits are the PIN's number
  std::string name;
  Bytes value; // exactly what VERIFY must present, in the card's own format
  int triesLeft = kMaxTries;
  bool transport = false; // still at the value the card was issued with

  bool Blocked() const { return triesLeft <= 0; }
  std::uint8_t Number() const { return reference & 0x1F; }
};

} // namespace zev::sim
