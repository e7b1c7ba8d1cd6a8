/*
 * Opens the controlling terminal for one entry, prompts, reads up to Enter and reports a PIN, a
 * cancel or a missing terminal.
 */
#include "terminals/sim/ConsoleKeypad.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/TerminalGuard.h"

namespace zev::sim {

namespace {

void Say(int tty, std::string_view text) {
  [[maybe_unused]] const ssize_t shown = ::write(tty, text.data(), text.size());
}

// The entry up to Enter; false at the end of input.
bool ReadEntry(int tty, crypto::SecureString& pin) {
  for (;;) {
    char c = 0;
    // One byte at a time, straight into the SecureString, so that no larger read buffer holds the
    // PIN.
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    if (c == '\n' || c == '\r')
      return true;
    pin.push_back(c);
  }
}

} // namespace

ConsoleKeypad::Entry ConsoleKeypad::Read(std::string_view what) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return {Outcome::NoTerminal, {}};
  const std::string prompt = "[Tastatur des simulierten Lesers] " + std::string(what) + ": ";
  crypto::SecureString pin;
  bool ended = false;
  {
    // The inner block ends the guard while tty, which it was given, is still open.
    const TerminalGuard quiet(tty, prompt, false);
    Say(tty, prompt);
    ended = !ReadEntry(tty, pin);
  }
  Say(tty, "\n");
  ::close(tty);
  // End of input discards whatever was typed before it.
  if (ended || pin.empty())
    return {Outcome::Cancelled, {}};
  return {Outcome::Pin, std::move(pin)};
}

} // namespace zev::sim
