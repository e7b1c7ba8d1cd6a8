// Writing a card image back: a temporary file beside it, synced, then renamed over it.
#include "sim/CardImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zev::sim {

namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error(SystemError("cannot write", path));
    done += static_cast<std::size_t>(n);
  }
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void CardImage::Save(const std::string& path) const {
  std::string text = ToJson().dump(2) + "\n";
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data()); // mode 0600
  if (fd < 0)
    throw std::runtime_error(SystemError("cannot create a file beside", path));
  try {
    WriteAll(fd, text, temp);
    if (::fsync(fd) != 0)
      throw std::runtime_error(SystemError("cannot sync", temp));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = SystemError("cannot replace", path);
    ::unlink(temp.c_str());
    throw std::runtime_error(error);
  }
  int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

} // namespace zev::sim
