#include "base/TerminalGuard.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

namespace zev {

namespace {

// Every signal whose default action ends or stops the process and that a handler can catch.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
    SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGSYS,  SIGIO,   SIGTSTP, SIGTTIN, SIGTTOU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

bool Stops(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// What the handler needs while the echo is off: plain values, as a handler may only make
// async-signal-safe calls.
struct QuietState {
  int fd = -1;
  termios saved{};
  termios quiet{};
  char prompt[256] = {};
  std::size_t promptLength = 0;
  bool installed[NSIG] = {};
  struct sigaction previous[NSIG] {};
};
QuietState state;

sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals)
    sigaddset(&set, signal);
  return set;
}

// Echo back on, then the signal again with its previous action. Should the process go on
// (continued after a stop, or a previous handler returned), the entry is quiet again.
void OnSignal(int signal) {
  const int savedErrno = errno;
  tcsetattr(state.fd, TCSANOW, &state.saved);
  struct sigaction own {};
  sigaction(signal, &state.previous[signal], &own);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signal, &own, nullptr);
  tcsetattr(state.fd, TCSANOW, &state.quiet);
  if (Stops(signal)) [[maybe_unused]]
    const ssize_t shown = write(state.fd, state.prompt, state.promptLength);
  errno = savedErrno;
}

} // namespace

// The signals are held back while the settings and the handlers change, so a signal never finds
// them half set.
TerminalGuard::TerminalGuard(int fd, std::string_view prompt, bool echoNewline) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0)
    return;
  active_ = true;
  const sigset_t ending = EndingSet();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  state.fd = fd;
  state.saved = saved;
  state.quiet = saved;
  state.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (echoNewline)
    state.quiet.c_lflag |= ECHONL;
  state.promptLength = std::min(prompt.size(), sizeof state.prompt);
  std::memcpy(state.prompt, prompt.data(), state.promptLength);
  struct sigaction handler {};
  handler.sa_handler = OnSignal;
  handler.sa_mask = ending;
  for (const int signal : kEndingSignals) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    // An ignored signal ends nothing; it stays ignored.
    state.installed[signal] = current.sa_handler != SIG_IGN;
    if (state.installed[signal])
      sigaction(signal, &handler, &state.previous[signal]);
  }
  tcsetattr(fd, TCSAFLUSH, &state.quiet);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

TerminalGuard::~TerminalGuard() {
  if (!active_)
    return;
  const sigset_t ending = EndingSet();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  tcsetattr(state.fd, TCSAFLUSH, &state.saved);
  for (const int signal : kEndingSignals)
    if (std::exchange(state.installed[signal], false))
      sigaction(signal, &state.previous[signal], nullptr);
  state.fd = -1;
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

} // namespace zev
