// Where PINs come from: the terminal without echo (/dev/tty), or standard input one line each for
// scripts. Never from the command line.
#pragma once

#include "crypto/SecureString.h"

namespace zev::tools {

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
