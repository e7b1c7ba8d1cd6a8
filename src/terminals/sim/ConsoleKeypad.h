// The keypad of the simulated terminal as a person uses it: the PIN is typed on the controlling
// terminal (/dev/tty) without echo, after a prompt that names the simulated reader's keypad, so
// that it is never mistaken for a PIN the host asks for.
#pragma once

#include <optional>
#include <string_view>

#include "base/SecureString.h"

namespace zev::sim {

class ConsoleKeypad {
public:
  enum class Outcome { Pin, Cancelled, NoTerminal };
  struct Entry {
    Outcome outcome;
    crypto::SecureString pin;
  };

  // what names the entry ("PIN", "bisherige PIN", "neue PIN"); an empty line or the end of input
  // cancels it.
  static Entry Read(std::string_view what);
};

} // namespace zev::sim
