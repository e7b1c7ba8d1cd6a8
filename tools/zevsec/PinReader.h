// Where PINs come from: the terminal without echo (/dev/tty), or standard input one line each for
// scripts. Never from the command line.
#pragma once

#include "base/SecureString.h"

namespace zev::tools {

// PINs, write-protection codes and a virtual card's keys pass through this process's memory:
// no core dump of it (RLIMIT_CORE 0), and it is not dumpable, so no other process of the user
// can read it through ptrace or /proc. For the whole run; it cannot be undone.
void KeepSecretsOutOfCoreDumps();

// The prompt without echo (TerminalGuard) restores the terminal for every signal that ends or stops
// the process there; after a stop it turns the echo off again and shows the prompt again.
class PinReader {
public:
  explicit PinReader(bool fromStdin) : fromStdin_(fromStdin) {}

  // Throws HostError when no terminal is available or standard input has no line left.
  crypto::SecureString Read(const char* prompt) const;

private:
  crypto::SecureString ReadStdinLine() const;
  crypto::SecureString ReadTerminal(const char* prompt) const;

  bool fromStdin_;
};

} // namespace zev::tools
