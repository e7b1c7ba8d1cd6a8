/*
 * Reads one PIN as a line from the controlling terminal: it turns echo off, prompts, collects
 * characters up to the line end, then restores the saved settings and closes the terminal before
 * judging the entry.
 */
#include "terminals/sim/ConsoleKeypad.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zev::sim {

namespace {

void Say(int tty, std::string_view text) {
  [[maybe_unused]] const ssize_t shown = ::write(tty, text.data(), text.size());
}

} // namespace

ConsoleKeypad::Entry ConsoleKeypad::Read(std::string_view what) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return {Outcome::NoTerminal, {}};
  termios saved{};
  const bool quiet = ::tcgetattr(tty, &saved) == 0;
  if (quiet) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &noEcho);
  }
  Say(tty, "[Tastatur des simulierten Lesers] " + std::string(what) + ": ");
  crypto::SecureString pin;
  bool ended = false;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(tty, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    // A read error or the end of input drops the characters already typed, so half a PIN is
    // reported as Cancelled.
    if (got <= 0) {
      ended = true;
      break;
    }
    if (c == '\n' || c == '\r')
      break;
    pin.push_back(c);
  }
  if (quiet)
    ::tcsetattr(tty, TCSAFLUSH, &saved);
  Say(tty, "\n");
  ::close(tty);
  if (ended || pin.empty())
    return {Outcome::Cancelled, {}};
  return {Outcome::Pin, std::move(pin)};
}

} // namespace zev::sim
