#include "sim/CardImageFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "compat/FileTrust.h"

namespace zev::sim {

namespace {

// Temporaries are named IMAGE.tmp-XXXXXX; nothing else of a user's is removed as stale.
constexpr const char* kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;

bool IsDiskFull(int error) {
  return error == ENOSPC || error == EDQUOT;
}

std::string Reason(int error) {
  return IsDiskFull(error) ? std::string("the disk is full") : std::string(std::strerror(error));
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error = errno) {
  throw CardImageError(what + " " + path + ": " + Reason(error), IsDiskFull(error));
}

class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved))
    Fail("cannot find the folder of the card image", path);
  return resolved;
}

std::string TemporaryName(const std::string& name) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (std::size_t i = 0; i < kTemporarySuffixLength; ++i)
    suffix += kLetters[random() % (sizeof kLetters - 1)];
  return name + kTemporaryInfix + suffix;
}

bool IsTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = name + kTemporaryInfix;
  if (entry.size() != prefix.size() + kTemporarySuffixLength || entry.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < entry.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(entry[i])))
      return false;
  return true;
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      Fail("cannot write", path, n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

// A file without a name in the folder where the file system offers one (O_TMPFILE), else a named
// temporary; `named` says which.
int OpenTemporary(int folder, const std::string& temporary, bool& named, const std::string& shown) {
  int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  named = fd < 0;
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
    Fail("cannot create a file in the folder of", shown);
  if (fd < 0)
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    Fail("cannot create a file in the folder of", shown);
  return fd;
}

// Gives the file without a name the name temporary in the folder.
void NameTemporary(int fd, int folder, const std::string& temporary, const std::string& shown) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
    Fail("cannot write", shown);
}

} // namespace

CardImageFile::CardImageFile(const std::string& path, FinalLink finalLink) : path_(path) {
  if (path.empty())
    throw CardImageError("no card image named");
  struct stat entry {};
  const bool exists = ::lstat(path.c_str(), &entry) == 0;
  const bool link = exists && S_ISLNK(entry.st_mode);
  const bool followed =
      exists && (!link || (finalLink == FinalLink::Follow && ::access(path.c_str(), F_OK) == 0));
  std::string given = path;
  while (given.size() > 1 && given.back() == '/')
    given.pop_back();
  if (followed) {
    const std::string resolved = Resolved(path);
    const auto slash = resolved.find_last_of('/');
    folderPath_ = slash == 0 ? "/" : resolved.substr(0, slash);
    name_ = resolved.substr(slash + 1);
  } else {
    const auto slash = given.find_last_of('/');
    folderPath_ = Resolved(slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash));
    name_ = slash == std::string::npos ? given : given.substr(slash + 1);
  }
  if (name_.empty() || name_ == "." || name_ == "..")
    throw CardImageError(path + " is a folder, not a card image");
  Descriptor folder(::open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0)
    Fail("cannot open the folder of the card image", path);
  if (compat::IsPrivilegedProcess()) {
    struct stat opened {
    }, named{};
    if (!compat::OnlyRootCanReplace(folderPath_, true) || ::fstat(folder.Get(), &opened) != 0 ||
        ::lstat(folderPath_.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
      throw CardImageError("the card image " + path +
                           " is refused: users other than root can change its folder " + folderPath_ +
                           " or one above it");
  }
  folder_ = folder.Release();
}

CardImageFile::~CardImageFile() {
  if (folder_ >= 0)
    ::close(static_cast<int>(folder_));
}

bool CardImageFile::Exists() const {
  struct stat entry {};
  return ::fstatat(static_cast<int>(folder_), name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string CardImageFile::Read() const {
  Descriptor fd(
      ::openat(static_cast<int>(folder_), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ELOOP)
      throw CardImageError("the card image " + path_ + " was replaced by a link");
    Fail("cannot open card image", path_);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0)
    Fail("cannot read", path_);
  if (S_ISDIR(info.st_mode))
    throw CardImageError(path_ + " is a folder, not a card image");
  if (!S_ISREG(info.st_mode))
    throw CardImageError(path_ + " is not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxSize)
    throw CardImageError(path_ + " is too large for a card image (over " + std::to_string(kMaxSize >> 20) +
                         " MB)");
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      Fail("cannot read", path_);
    if (n == 0)
      return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxSize)
      throw CardImageError(path_ + " is too large for a card image");
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void CardImageFile::Replace(const std::string& text) const {
  Write(text, true);
}

void CardImageFile::Create(const std::string& text) const {
  Write(text, false);
}

void CardImageFile::Write(const std::string& text, bool replace) const {
  const int folder = static_cast<int>(folder_);
  struct stat existing {};
  const bool exists = ::fstatat(folder, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !replace)
    throw CardImageExists(path_ + " exists");
  const bool keep = exists && S_ISREG(existing.st_mode);
  // Checked by the bits, so that root is refused a read-only image as well.
  if (keep && !(existing.st_mode & S_IWUSR))
    throw CardImageError("the card image " + path_ + " is read-only");

  const std::string temporary = TemporaryName(name_);
  bool named = false;
  Descriptor fd(OpenTemporary(folder, temporary, named, path_));
  bool linked = named;
  try {
    struct stat made {};
    if (::fstat(fd.Get(), &made) != 0)
      Fail("cannot write", path_);
    // A user who cannot give the file the old group (not a member of it) still keeps their own
    // file; another user's file is never taken over.
    if (keep && (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
        ::fchown(fd.Get(), existing.st_uid, existing.st_gid) != 0 && made.st_uid != existing.st_uid)
      Fail("cannot keep the owner of", path_);
    if (::fchmod(fd.Get(), keep ? existing.st_mode & 07777 : 0600) != 0)
      Fail("cannot set the mode of", path_);
    WriteAll(fd.Get(), text, path_);
    if (::fsync(fd.Get()) != 0)
      Fail("cannot write", path_);
    if (!replace && !named) {
      // Named in one step, and only where the name is free.
      const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
      if (::linkat(AT_FDCWD, self.c_str(), folder, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST)
          throw CardImageExists(path_ + " exists");
        Fail("cannot write", path_);
      }
    } else {
      if (!named)
        NameTemporary(fd.Get(), folder, temporary, path_);
      linked = true;
      if (replace ? ::renameat(folder, temporary.c_str(), folder, name_.c_str()) != 0
                  : ::linkat(folder, temporary.c_str(), folder, name_.c_str(), 0) != 0) {
        if (!replace && errno == EEXIST)
          throw CardImageExists(path_ + " exists");
        Fail("cannot replace", path_);
      }
      if (!replace)
        ::unlinkat(folder, temporary.c_str(), 0);
      linked = false;
    }
  } catch (...) {
    if (linked)
      ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
  ::fsync(folder);
}

void CardImageFile::RemoveStaleTemporaries() const {
  const int listed = ::openat(static_cast<int>(folder_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0)
    return;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    struct stat info {};
    if (IsTemporaryOf(entry->d_name, name_) &&
        ::fstatat(static_cast<int>(folder_), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
      ::unlinkat(static_cast<int>(folder_), entry->d_name, 0);
  }
  ::closedir(entries);
}

} // namespace zev::sim
