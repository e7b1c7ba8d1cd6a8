// The keypad of the virtual PIN-pad reader, as the card side reads it: a person at a terminal or
// lines of a file; each entry ends with a PIN, the cancel key or the structure's time-out.
#pragma once

#include <chrono>
#include <string_view>

#include "base/SecureString.h"

namespace zev::sim::pinpad {

class Keypad {
public:
  enum class Outcome { Pin, Cancelled, TimedOut };
  struct Entry {
    Outcome outcome;
    crypto::SecureString pin;
  };

  virtual ~Keypad() = default;
  // what names the entry ("PIN", "bisherige PIN", "neue PIN", "neue PIN wiederholen").
  virtual Entry Read(std::string_view what, std::chrono::seconds timeout) = 0;
};

} // namespace zev::sim::pinpad
