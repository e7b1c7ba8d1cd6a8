#include "HiveFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <zevcompat/syserror.h>

#include "FileTrust.h"
#include "HiveCache.h"
#include "HiveFormat.h"

namespace zev::compat {

namespace {

constexpr const char* kFolderName = "zevsecurity";
constexpr const char* kUserFile = "user.json";
constexpr const char* kMachineFile = "machine.json";

// ZEV_COMPAT_ROOT, when set. A privileged process takes it only for a folder root alone can change
// (such as a test's registry made by root): for any other it gets no hive at all, neither the
// folder that its caller's user could have filled nor, silently, the real ones.
std::optional<std::string> CompatRoot() {
  const char* root = std::getenv("ZEV_COMPAT_ROOT");
  if (!root || !*root)
    return std::nullopt;
  return !IsPrivilegedProcess() || OnlyRootCanReplace(root, true) ? root : std::string();
}

std::string Below(const std::string& folder, const char* name) {
  return folder.empty() ? folder : folder + "/" + name;
}

std::string UserConfigFolder() {
  if (IsPrivilegedProcess()) {
    const passwd* user = getpwuid(geteuid());
    return std::string(user && user->pw_dir ? user->pw_dir : "") + "/.config";
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/')
    return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home)
    return std::string(home) + "/.config";
  const passwd* user = getpwuid(getuid());
  return std::string(user && user->pw_dir ? user->pw_dir : "") + "/.config";
}

LONG FromErrno(int error, LONG fallback) {
  return static_cast<LONG>(ZevWin32ErrorFromErrno(error, static_cast<DWORD>(fallback)));
}

// A descriptor that closes itself.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// The hive's folder, not followed through a link, when it belongs to us or root and nobody else may
// write to it: anyone who can change it could hand us a hive of theirs.
LONG OpenFolder(const std::string& folder, FileDescriptor& descriptor) {
  FileDescriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.Get() < 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno, ERROR_ACCESS_DENIED);
  struct stat info {};
  if (fstat(opened.Get(), &info) != 0 || !OwnedByUsOnly(info))
    return ERROR_ACCESS_DENIED;
  descriptor.Reset(opened.Release());
  return ERROR_SUCCESS;
}

// Opens `name` in the folder without following a link and checks it like the folder; `info` is the
// status of the file opened.
LONG OpenChecked(int folder, const std::string& name, int flags, mode_t mode, FileDescriptor& descriptor,
                 struct stat& info) {
  FileDescriptor opened(openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (opened.Get() < 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno, ERROR_ACCESS_DENIED);
  if (fstat(opened.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !OwnedByUsOnly(info))
    return ERROR_ACCESS_DENIED;
  descriptor.Reset(opened.Release());
  return ERROR_SUCCESS;
}

// Hives are a few KB; a larger file is refused before it is read, let alone parsed.
LONG ReadText(int file, std::string& text) {
  struct stat info {};
  if (fstat(file, &info) != 0)
    return FromErrno(errno, ERROR_CANTREAD);
  if (info.st_size > static_cast<off_t>(kMaxHiveSize))
    return ERROR_FILE_TOO_LARGE;
  char chunk[65536];
  for (;;) {
    if (text.size() > kMaxHiveSize)
      return ERROR_FILE_TOO_LARGE;
    const ssize_t got = read(file, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return FromErrno(errno, ERROR_CANTREAD);
    if (got == 0)
      return ERROR_SUCCESS;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

LONG ReadAll(int folder, const std::string& name, std::string& text, bool& exists) {
  FileDescriptor file(-1);
  struct stat info {};
  const LONG status = OpenChecked(folder, name, O_RDONLY, 0, file, info);
  exists = status != ERROR_FILE_NOT_FOUND;
  if (status != ERROR_SUCCESS)
    return exists ? status : ERROR_SUCCESS;
  return ReadText(file.Get(), text);
}

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// What a writer leaves behind: every store replaces the hive file by a new one.
struct HiveVersion {
  ino_t inode = 0;
  timespec changed{};
  bool operator==(const HiveVersion& other) const {
    return inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

HiveVersion VersionOf(int folder, const std::string& name) {
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
  return {info.st_ino, info.st_ctim};
}

// Waits a bounded time for the lock: a process of another user or a stuck one must not hang
// every writer for good. The time counts from the last change of the hive, so writers that take
// turns with the lock (each storing a new hive) never time each other out.
LONG LockExclusive(int lock, int folder, const std::string& hiveName) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
  HiveVersion seen = VersionOf(folder, hiveName);
  auto pause = std::chrono::milliseconds(1);
  while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return ERROR_CANTWRITE;
    if (const HiveVersion now = VersionOf(folder, hiveName); !(now == seen)) {
      seen = now;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLockWaitSeconds);
      pause = std::chrono::milliseconds(1);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return ERROR_SHARING_VIOLATION;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote == 0)
      errno = ENOSPC;
    if (wrote <= 0)
      return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

} // namespace

std::string SettingsFolder(bool machine) {
  if (const auto root = CompatRoot())
    return *root;
  return machine ? std::string("/etc/") + kFolderName : UserConfigFolder() + "/" + kFolderName;
}

HiveFile::HiveFile(std::string path, mode_t fileMode, mode_t folderMode)
    : path_(std::move(path)), fileMode_(fileMode), folderMode_(folderMode) {}

HiveFile HiveFile::User() {
  return HiveFile(Below(SettingsFolder(false), kUserFile), 0600, 0700);
}

HiveFile HiveFile::Machine() {
  return HiveFile(Below(SettingsFolder(true), kMachineFile), 0644, 0755);
}

std::string HiveFile::Folder() const {
  return std::filesystem::path(path_).parent_path().string();
}

std::string HiveFile::Name() const {
  return std::filesystem::path(path_).filename().string();
}

std::string HiveFile::LockName() const {
  return Name() + ".lock";
}

std::string HiveFile::LockPath() const {
  return path_.empty() ? path_ : path_ + ".lock";
}

LONG HiveFile::Read(std::shared_ptr<const RegistryNode>& root) const {
  if (path_.empty())
    return ERROR_ACCESS_DENIED;
  try {
    FileDescriptor folder(-1);
    const LONG status = OpenFolder(Folder(), folder);
    if (status == ERROR_FILE_NOT_FOUND) {
      root = std::make_shared<const RegistryNode>();
      return ERROR_SUCCESS;
    }
    return status == ERROR_SUCCESS ? ReadCached(folder.Get(), root) : status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The folder and the file are checked on every read; the cache only spares the parsing of a file
// it has seen in this very version, or with this very text.
LONG HiveFile::ReadCached(int folder, std::shared_ptr<const RegistryNode>& root) const {
  HiveCache& cache = HiveCache::Instance();
  const timespec seen = Now();
  FileDescriptor file(-1);
  struct stat info {};
  LONG status = OpenChecked(folder, Name(), O_RDONLY, 0, file, info);
  if (status == ERROR_FILE_NOT_FOUND) {
    cache.Forget(path_);
    root = std::make_shared<const RegistryNode>();
    return ERROR_SUCCESS;
  }
  if (status != ERROR_SUCCESS)
    return status;
  const FileVersion version(info);
  if ((root = cache.Unchanged(path_, version)))
    return ERROR_SUCCESS;
  std::string text;
  status = ReadText(file.Get(), text);
  if (status != ERROR_SUCCESS)
    return status;
  if ((root = cache.SameText(path_, text, version, seen)))
    return ERROR_SUCCESS;
  auto parsed = std::make_shared<RegistryNode>();
  status = ParseHive(text, *parsed);
  if (status != ERROR_SUCCESS) {
    // Never an older copy for a damaged file.
    cache.Forget(path_);
    return status;
  }
  cache.Keep(path_, std::move(text), parsed, version, seen);
  root = std::move(parsed);
  return ERROR_SUCCESS;
}

LONG HiveFile::ReadIn(int folder, RegistryNode& root) const {
  try {
    std::string text;
    bool exists = false;
    const LONG status = ReadAll(folder, Name(), text, exists);
    if (status != ERROR_SUCCESS)
      return status;
    root = RegistryNode();
    return exists ? ParseHive(text, root) : ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG HiveFile::Update(const std::function<LONG(RegistryNode&)>& change) const {
  if (path_.empty())
    return ERROR_ACCESS_DENIED;
  const std::filesystem::path folderPath = Folder();
  std::error_code ignored;
  if (!std::filesystem::exists(folderPath, ignored)) {
    std::filesystem::create_directories(folderPath.parent_path(), ignored);
    if (mkdir(folderPath.c_str(), folderMode_) == 0)
      chmod(folderPath.c_str(), folderMode_);
  }
  FileDescriptor folder(-1);
  LONG status = OpenFolder(folderPath, folder);
  if (status == ERROR_FILE_NOT_FOUND)
    return ERROR_CANTWRITE;
  if (status != ERROR_SUCCESS)
    return status;
  // The lock is the owner's alone: flock works on a descriptor opened for reading, so a lock file
  // others can read is one they can hold. One left readable by an older version is narrowed.
  FileDescriptor lock(-1);
  struct stat lockInfo {};
  status = OpenChecked(folder.Get(), LockName(), O_RDWR | O_CREAT, kLockMode, lock, lockInfo);
  if (status != ERROR_SUCCESS)
    return status == ERROR_FILE_NOT_FOUND ? ERROR_CANTWRITE : status;
  if ((lockInfo.st_mode & 07777) != kLockMode && fchmod(lock.Get(), kLockMode) != 0)
    return FromErrno(errno, ERROR_ACCESS_DENIED);
  status = LockExclusive(lock.Get(), folder.Get(), Name());
  if (status != ERROR_SUCCESS)
    return status;
  // The lock goes with the descriptor, also when the process dies while holding it.
  RegistryNode root;
  status = ReadIn(folder.Get(), root);
  if (status != ERROR_SUCCESS)
    return status;
  try {
    status = change(root);
    if (status != ERROR_SUCCESS)
      return status;
    std::string text = FormatHive(root);
    // Never a file that the next read would refuse.
    if (text.size() > kMaxHiveSize)
      return ERROR_FILE_TOO_LARGE;
    status = Store(folder.Get(), text);
    if (status != ERROR_SUCCESS)
      return status;
    // Without a version: a writer may replace the file right after us, so the next read compares text.
    HiveCache::Instance().Keep(path_, std::move(text), std::make_shared<const RegistryNode>(std::move(root)),
                               std::nullopt, Now());
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LONG HiveFile::Store(int folder, const std::string& text) const {
  // Only the lock holder writes the temporary file; one left by a killed writer is replaced.
  const std::string name = Name();
  const std::string temporary = name + ".tmp";
  unlinkat(folder, temporary.c_str(), 0);
  FileDescriptor file(
      openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode_));
  if (file.Get() < 0)
    return FromErrno(errno, ERROR_CANTWRITE);
  fchmod(file.Get(), fileMode_);
  // The first failure's cause is the one reported (a full disk shows in write, fsync or close).
  int error = 0;
  if (!WriteAll(file.Get(), text) || fsync(file.Get()) != 0)
    error = errno;
  if (close(file.Release()) != 0 && !error)
    error = errno;
  if (!error && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
    error = errno;
  if (error) {
    unlinkat(folder, temporary.c_str(), 0);
    return FromErrno(error, ERROR_CANTWRITE);
  }
  fsync(folder);
  return ERROR_SUCCESS;
}

} // namespace zev::compat
