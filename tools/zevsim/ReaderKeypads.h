// The keypads of `zevsim serve --pinpad`: the terminal zevsim runs on (a prompt, no echo; an
// empty line cancels, no terminal times out), or the lines of a file or FIFO: one entry per
// line, the line "cancel" for the cancel key, no line within the time-out for the time-out.
#pragma once

#include <string>

#include "terminals/pinpad/Keypad.h"

namespace zev::tools {

class TerminalKeypad : public sim::pinpad::Keypad {
public:
  Entry Read(std::string_view what, std::chrono::seconds timeout) override;
};

class LineKeypad : public sim::pinpad::Keypad {
public:
  // Opens path (a FIFO is opened for reading and writing, so that it neither blocks here nor ends
  // when a writer closes it); throws std::runtime_error when it cannot.
  explicit LineKeypad(const std::string& path);
  ~LineKeypad() override;
  LineKeypad(const LineKeypad&) = delete;
  LineKeypad& operator=(const LineKeypad&) = delete;

  Entry Read(std::string_view what, std::chrono::seconds timeout) override;

private:
  int fd_ = -1;
  crypto::SecureString pending_;
};

} // namespace zev::tools
