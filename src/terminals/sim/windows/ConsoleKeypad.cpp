// Windows hosts of the simulated terminal queue their keypad entries; there is no console keypad.
#include "terminals/sim/ConsoleKeypad.h"

namespace zev::sim {

ConsoleKeypad::Entry ConsoleKeypad::Read(std::string_view) {
  return {Outcome::NoTerminal, {}};
}

} // namespace zev::sim
