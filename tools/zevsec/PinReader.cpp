#include "PinReader.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// What the signal handler needs while the echo is off: plain values, as a handler may only make
// async-signal-safe calls.
struct QuietTerminal {
  int fd = -1;
  termios saved{};
  termios quiet{};
  struct sigaction previous[NSIG] {};
};
QuietTerminal quietTerminal;

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterrupts)
    sigaddset(&set, signal);
  return set;
}

// Echo back on, then the signal again with its previous action: the process ends or stops with
// a usable terminal. Should it go on (continued after a stop, or a previous handler returned),
// the prompt is quiet again.
void OnInterrupt(int signal) {
  const int savedErrno = errno;
  tcsetattr(quietTerminal.fd, TCSANOW, &quietTerminal.saved);
  struct sigaction own {};
  sigaction(signal, &quietTerminal.previous[signal], &own);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signal, &own, nullptr);
  tcsetattr(quietTerminal.fd, TCSANOW, &quietTerminal.quiet);
  errno = savedErrno;
}

// Restores the terminal's settings however the read ends. The interrupts are held back while
// the settings and the handlers change, so a signal never finds them half set.
class EchoOff {
public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &quietTerminal.saved) != 0)
      return;
    active_ = true;
    const sigset_t interrupts = InterruptSet();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    quietTerminal.fd = fd;
    quietTerminal.quiet = quietTerminal.saved;
    quietTerminal.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quietTerminal.quiet.c_lflag |= ECHONL;
    struct sigaction handler {};
    handler.sa_handler = OnInterrupt;
    handler.sa_mask = interrupts;
    for (const int signal : kInterrupts)
      sigaction(signal, &handler, &quietTerminal.previous[signal]);
    tcsetattr(fd, TCSAFLUSH, &quietTerminal.quiet);
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  ~EchoOff() {
    if (!active_)
      return;
    const sigset_t interrupts = InterruptSet();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    tcsetattr(quietTerminal.fd, TCSAFLUSH, &quietTerminal.saved);
    for (const int signal : kInterrupts)
      sigaction(signal, &quietTerminal.previous[signal], nullptr);
    quietTerminal.fd = -1;
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

private:
  bool active_ = false;
};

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
  if (!ok) [[maybe_unused]]
    const ssize_t shown = write(tty, "\n", 1);
  close(tty);
  if (!ok)
    throw HostError::Plain("PIN-Eingabe abgebrochen.");
  return line;
}

} // namespace zev::tools
