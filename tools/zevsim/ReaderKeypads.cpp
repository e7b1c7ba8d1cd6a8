#include "ReaderKeypads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "terminals/sim/ConsoleKeypad.h"

namespace zev::tools {

namespace {

using Keypad = sim::pinpad::Keypad;
constexpr std::chrono::milliseconds kFilePoll{50};

} // namespace

Keypad::Entry TerminalKeypad::Read(std::string_view what, std::chrono::seconds) {
  sim::ConsoleKeypad::Entry typed = sim::ConsoleKeypad::Read(what);
  if (typed.outcome == sim::ConsoleKeypad::Outcome::NoTerminal)
    return {Outcome::TimedOut, {}};
  if (typed.outcome == sim::ConsoleKeypad::Outcome::Cancelled)
    return {Outcome::Cancelled, {}};
  return {Outcome::Pin, std::move(typed.pin)};
}

LineKeypad::LineKeypad(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("keypad input " + path + ": " + std::strerror(errno));
  const int mode = S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY;
  fd_ = ::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0)
    throw std::runtime_error("keypad input " + path + ": " + std::strerror(errno));
}

LineKeypad::~LineKeypad() {
  ::close(fd_);
}

// A line at a time; a regular file at its end is waited on like a FIFO without a writer, so
// that lines appended later still count.
Keypad::Entry LineKeypad::Read(std::string_view, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t end = pending_.find('\n'); end != crypto::SecureString::npos) {
      crypto::SecureString line(pending_.data(), end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line == "cancel" || line.empty())
        return {Outcome::Cancelled, {}};
      return {Outcome::Pin, std::move(line)};
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return {Outcome::TimedOut, {}};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[64];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0)
      pending_.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno == EAGAIN)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, kFilePoll));
    ::explicit_bzero(buffer, sizeof buffer);
  }
}

} // namespace zev::tools
