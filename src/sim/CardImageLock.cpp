// The holder of a card image: an exclusive flock on IMAGE.lock in the image's folder.
#include "sim/CardImage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace zev::sim {

namespace {

constexpr std::chrono::milliseconds kRetryStep{25};

// "zevsec (process 1234)": the program that holds the lock, as it wrote itself into the file.
std::string HolderOf(int fd) {
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0)
    return {};
  std::string holder(text, static_cast<std::size_t>(n));
  holder = holder.substr(0, holder.find('\n'));
  for (char c : holder)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return {};
  return holder;
}

void WriteHolder(int fd) {
  const std::string holder =
      std::string(program_invocation_short_name) + " (process " + std::to_string(::getpid()) + ")\n";
  if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
    ssize_t n = ::pwrite(fd, holder.data(), holder.size(), 0);
}

} // namespace

CardImageLock::CardImageLock(std::unique_ptr<CardImageFile> file, std::chrono::milliseconds wait)
    : file_(std::move(file)) {
  const std::string name = file_->Name() + ".lock";
  const std::string shown = file_->FolderPath() + (file_->FolderPath() == "/" ? "" : "/") + name;
  const int fd = ::openat(static_cast<int>(file_->Folder()), name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot open the lock file " + shown +
                             " of the card image: " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error("the lock file " + shown + " of the card image is not a regular file");
  }
  // Lock files made by older versions were readable by all.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077))
    ::fchmod(fd, 0600);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      const std::string holder = error == EWOULDBLOCK ? HolderOf(fd) : std::string();
      ::close(fd);
      if (error != EWOULDBLOCK)
        throw std::runtime_error("cannot lock " + shown + ": " + std::strerror(error));
      throw CardImageInUse("the card image " + file_->Path() + " is in use by " +
                               (holder.empty() ? std::string("another program") : holder),
                           holder);
    }
    std::this_thread::sleep_for(kRetryStep);
  }
  handle_ = fd;
  WriteHolder(fd);
  file_->RemoveStaleTemporaries();
}

CardImageLock::~CardImageLock() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

} // namespace zev::sim
