#include "HiveFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>

#include "HiveFormat.h"

namespace zev::compat {

namespace {

constexpr const char* kFolderName = "zevsecurity";
constexpr const char* kUserFile = "user.json";
constexpr const char* kMachineFile = "machine.json";

std::string CompatRoot() {
  const char* root = std::getenv("ZEV_COMPAT_ROOT");
  return root && *root ? root : "";
}

std::string UserConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config";
  const passwd* user = getpwuid(getuid());
  return std::string(user && user->pw_dir ? user->pw_dir : "") + "/.config";
}

LONG FromErrno(int error, LONG fallback) {
  switch (error) {
  case EACCES:
  case EPERM:
  case EROFS:
    return ERROR_ACCESS_DENIED;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  default:
    return fallback;
  }
}

// A descriptor that closes itself.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

LONG ReadAll(const std::string& path, std::string& text, bool& exists) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  exists = file.Get() >= 0 || errno != ENOENT;
  if (file.Get() < 0) return exists ? FromErrno(errno, ERROR_CANTREAD) : ERROR_SUCCESS;
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(file.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FromErrno(errno, ERROR_CANTREAD);
    if (got == 0) return ERROR_SUCCESS;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

HiveFile::HiveFile(std::string path, mode_t fileMode, mode_t folderMode)
    : path_(std::move(path)), fileMode_(fileMode), folderMode_(folderMode) {}

HiveFile HiveFile::User() {
  const std::string root = CompatRoot();
  if (!root.empty()) return HiveFile(root + "/" + kUserFile, 0600, 0700);
  return HiveFile(UserConfigFolder() + "/" + kFolderName + "/" + kUserFile, 0600, 0700);
}

HiveFile HiveFile::Machine() {
  const std::string root = CompatRoot();
  if (!root.empty()) return HiveFile(root + "/" + kMachineFile, 0644, 0755);
  return HiveFile(std::string("/etc/") + kFolderName + "/" + kMachineFile, 0644, 0755);
}

LONG HiveFile::Read(RegistryNode& root) const {
  try {
    std::string text;
    bool exists = false;
    const LONG status = ReadAll(path_, text, exists);
    if (status != ERROR_SUCCESS) return status;
    root = RegistryNode();
    return exists ? ParseHive(text, root) : ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG HiveFile::Update(const std::function<LONG(RegistryNode&)>& change) const {
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) {
    std::filesystem::create_directories(folder, ignored);
    chmod(folder.c_str(), folderMode_);
  }
  FileDescriptor lock(open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fileMode_));
  if (lock.Get() < 0) return FromErrno(errno, ERROR_CANTWRITE);
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ERROR_CANTWRITE;
  }
  // The lock goes with the descriptor, also when the process dies while holding it.
  RegistryNode root;
  LONG status = Read(root);
  if (status != ERROR_SUCCESS) return status;
  try {
    status = change(root);
    if (status != ERROR_SUCCESS) return status;
    return Store(root);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG HiveFile::Store(const RegistryNode& root) const {
  const std::string text = FormatHive(root);
  // Only the lock holder writes the temporary file; one left by a killed writer is replaced.
  const std::string temporary = path_ + ".tmp";
  unlink(temporary.c_str());
  FileDescriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode_));
  if (file.Get() < 0) return FromErrno(errno, ERROR_CANTWRITE);
  fchmod(file.Get(), fileMode_);
  const bool written = WriteAll(file.Get(), text) && fsync(file.Get()) == 0;
  if (close(file.Release()) != 0 || !written || rename(temporary.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return FromErrno(error, ERROR_CANTWRITE);
  }
  FileDescriptor directory(
      open(std::filesystem::path(path_).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() >= 0) fsync(directory.Get());
  return ERROR_SUCCESS;
}

}  // namespace zev::compat
