#include "ZevsecRun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
  ~StreamFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  int Fd() const { return fd_; }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) const {
    if (!text.empty() && write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write failed");
    lseek(fd_, 0, SEEK_SET);
  }

private:
  int fd_ = -1;
  std::string path_;
};

} // namespace

ZevsecResult RunZevsec(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& extraEnvironment) {
  StreamFile in, out, err;
  in.Write(input);
  std::vector<std::string> argv{ZEVSEC_BINARY};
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

} // namespace zev::test
