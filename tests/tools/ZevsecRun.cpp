#include "ZevsecRun.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zev::test {

namespace {

// A temporary file for one stream of the child; files rather than pipes, so nothing blocks.
class StreamFile {
public:
  StreamFile() {
    char name[] = "/tmp/zevsec-test-XXXXXX";
    fd_ = mkstemp(name);
    if (fd_ < 0)
      throw std::runtime_error("mkstemp failed");
    path_ = name;
  }
  // Runs in the parent after the result is built, since the return value is made from Text()
  // before the locals are destroyed.
  ~StreamFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  int Fd() const { return fd_; }
  // Opens the file anew by its path, so reading starts at byte 0 although the child has moved the
  // offset of fd_.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) const {
    if (!text.empty() && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write failed");
    // dup2 shares the file offset with the child, so without this rewind the child would start at
    // the end of its input and read nothing.
    lseek(fd_, 0, SEEK_SET);
  }

private:
  int fd_ = -1;
  std::string path_;
};

// Whether the reader at the other end has switched its echo off. A PIN prompt may be shown before
// that switch, which discards what was typed so far (TCSAFLUSH); the master reports the termios of
// its terminal.
bool ReadsWithoutEcho(int terminal) {
  termios mode{};
  return tcgetattr(terminal, &mode) == 0 && !(mode.c_lflag & ECHO);
}

// Waits until the prompt's reader reads without echo; gives up only on a reader that never does.
void AwaitQuietReader(int terminal) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ReadsWithoutEcho(terminal) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `user` is -1 for this process's own user.
ZevsecResult Run(const std::string& binary, long user, const std::vector<std::string>& args,
                 const std::string& input, const std::map<std::string, std::string>& extraEnvironment) {
  StreamFile in, out, err;
  in.Write(input);
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(in.Fd(), STDIN_FILENO);
    dup2(out.Fd(), STDOUT_FILENO);
    dup2(err.Fd(), STDERR_FILENO);
    // No terminal: a PIN prompt must fail instead of waiting.
    setsid();
    for (const auto& [name, value] : extraEnvironment)
      setenv(name.c_str(), value.c_str(), 1);
    if (user >= 0) {
      const passwd* entry = getpwuid(static_cast<uid_t>(user));
      const char* registry = std::getenv("ZEV_COMPAT_ROOT");
      if (!entry || setgroups(0, nullptr) != 0 || setgid(entry->pw_gid) != 0 ||
          setuid(static_cast<uid_t>(user)) != 0 || !registry || access(registry, R_OK | W_OK | X_OK) != 0)
        _exit(77);
    }
    std::vector<char*> raw;
    for (auto& arg : argv)
      raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out.Text(), err.Text()};
}

} // namespace

ZevsecResult RunZevsec(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& extraEnvironment) {
  return Run(ZEVSEC_BINARY, -1, args, input, extraEnvironment);
}

ZevsecResult RunZevsecAs(const std::string& binary, unsigned uid, const std::vector<std::string>& args,
                         const std::string& input) {
  return Run(binary, uid, args, input, {});
}

ZevsecResult RunZevsecOnTerminal(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& answers) {
  std::vector<std::string> argv{ZEVSEC_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0)
    throw std::runtime_error("forkpty failed");
  if (child == 0) {
    std::vector<char*> raw;
    for (auto& arg : argv)
      raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  std::string shown;
  std::size_t next = 0, searchFrom = 0;
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0)
      break; // nothing for 20 s: the child hangs; the exit code tells
    char chunk[512];
    const ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got <= 0)
      break; // the child closed the terminal
    shown.append(chunk, static_cast<std::size_t>(got));
    if (next < answers.size()) {
      const std::size_t at = shown.find(answers[next].first, searchFrom);
      if (at != std::string::npos) {
        AwaitQuietReader(terminal);
        const std::string line = answers[next].second + "\n";
        if (write(terminal, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          throw std::runtime_error("write to the terminal failed");
        searchFrom = at + answers[next].first.size();
        ++next;
      }
    }
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), shown, {}};
}

} // namespace zev::test
