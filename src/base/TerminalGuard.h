// The echo of a terminal turned off while a secret is typed, and given back however the prompt
// ends: when the guard goes, and for every signal that ends the process (the signal is raised
// again with its previous action once the echo is back). A signal that stops the process (Ctrl-Z)
// gives the echo back while it is stopped; when it continues, the echo goes off again and the
// prompt is shown again. One guard at a time per process.
#pragma once

#include <string>
#include <string_view>

namespace zev {

class TerminalGuard {
public:
  // fd: the terminal; prompt: shown again after a stop; echoNewline: the line break of Enter
  // still shows (the cursor moves on as after a visible entry).
  TerminalGuard(int fd, std::string_view prompt, bool echoNewline);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

private:
  bool active_ = false; // fd is a terminal whose echo this guard turned off
};

} // namespace zev
