// The card image on disk: written back through a temporary file beside it, synced, then renamed
// over it; held by one user at a time through a lock file beside it.
#include "sim/CardImage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// The file a path names: the final target of a symbolic link, the path itself when it does not
// exist yet.
std::string TargetOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

} // namespace

void CardImage::Save(const std::string& path) const {
  const std::string target = TargetOf(path);
  mode_t mode = 0600;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    // Checked by the bits, so that root is refused a read-only image as well.
    if (!(existing.st_mode & S_IWUSR))
      throw std::runtime_error("the card image " + target + " is read-only");
    mode = existing.st_mode & 07777;
  }
  std::string text = ToJson().dump(2) + "\n";
  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data()); // mode 0600
  if (fd < 0)
    throw std::runtime_error(SystemError("cannot create a file in the folder of", target));
  try {
    if (::fchmod(fd, mode) != 0)
      throw std::runtime_error(SystemError("cannot set the mode of", temp));
    WriteAll(fd, text, temp);
    if (::fsync(fd) != 0)
      throw std::runtime_error(SystemError("cannot sync", temp));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = SystemError("cannot replace", target);
    ::unlink(temp.c_str());
    throw std::runtime_error(error);
  }
  int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

CardImageLock::CardImageLock(const std::string& path) {
  const std::string lockPath = TargetOf(path) + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw CardImageInUse("the card image " + path + " is in use by another program");
  }
  handle_ = fd;
}

CardImageLock::~CardImageLock() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

} // namespace zev::sim
