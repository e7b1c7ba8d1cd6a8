#include "PinReader.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostError.h"
#include "OutputWriter.h"
#include "base/TerminalGuard.h"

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

} // namespace

void KeepSecretsOutOfCoreDumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

crypto::SecureString PinReader::Read(const char* prompt) const {
  return fromStdin_ ? ReadStdinLine() : ReadTerminal(prompt);
}

crypto::SecureString PinReader::ReadStdinLine() const {
  crypto::SecureString line;
  if (!ReadLine(STDIN_FILENO, line))
    throw HostError::Plain("No PIN on standard input.", "--pin-stdin reads one PIN per line.");
  return line;
}

crypto::SecureString PinReader::ReadTerminal(const char* prompt) const {
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    throw HostError::Plain("There is no terminal to type the PIN on.",
                           "Without a terminal pass the PIN on standard input with --pin-stdin.");
  crypto::SecureString line;
  bool ok = false;
  {
    [[maybe_unused]] const ssize_t shown = write(tty, prompt, std::strlen(prompt));
    const TerminalGuard quiet(tty, prompt, true);
    ok = ReadLine(tty, line);
  }
  // Ctrl-D ends the entry without a line break; the message then starts on a line of its own.
  if (!ok) [[maybe_unused]]
    const ssize_t shown = write(tty, "\n", 1);
  close(tty);
  if (!ok)
    throw Declined("cancelled", "The PIN entry was cancelled.", "Nothing was sent to the card.");
  return line;
}

} // namespace zev::tools
