#include "PinReader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostError.h"

namespace zev::tools {

namespace {

// Reads one line from fd byte by byte, so that nothing after it is consumed; the line break is not
// kept. Returns false at end of input before any character.
bool ReadLine(int fd, crypto::SecureString& line) {
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return any;
    any = true;
    if (c == '\n')
      break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return true;
}

// Restores the terminal's settings however the read ends.
class EchoOff {
public:
  explicit EchoOff(int fd) : fd_(fd) {
    active_ = tcgetattr(fd_, &saved_) == 0;
    if (!active_)
      return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (active_)
      tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

} // namespace

crypto::SecureString PinReader::Read(const char* prompt) const {
  return fromStdin_ ? ReadStdinLine() : ReadTerminal(prompt);
}

crypto::SecureString PinReader::ReadStdinLine() const {
  crypto::SecureString line;
  if (!ReadLine(STDIN_FILENO, line))
    throw HostError::Plain("Keine PIN auf der Standardeingabe.", "--pin-stdin reads one PIN per line.");
  return line;
}

crypto::SecureString PinReader::ReadTerminal(const char* prompt) const {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    throw HostError::Plain("Kein Terminal für die PIN-Eingabe.",
                           "Without a terminal pass the PIN on standard input with --pin-stdin.");
  crypto::SecureString line;
  bool ok = false;
  {
    [[maybe_unused]] const ssize_t shown = write(tty, prompt, std::strlen(prompt));
    EchoOff quiet(tty);
    ok = ReadLine(tty, line);
  }
  // Ctrl-D ends the entry without a line break; the message then starts on a line of its own.
  if (!ok)
    [[maybe_unused]] const ssize_t shown = write(tty, "\n", 1);
  close(tty);
  if (!ok)
    throw HostError::Plain("PIN-Eingabe abgebrochen.");
  return line;
}

} // namespace zev::tools
