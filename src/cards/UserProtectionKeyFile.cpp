// The key file on Linux: beside the user's hive, mode 0600, never read through a link.
#include "cards/UserProtectionKey.h"

#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zevcompat/trust.h>

#include "cards/FileDescriptor.h"

namespace zev::cards {

namespace {

constexpr const char* kFileName = "zevsecurity-user.key";

// The folder of the user's hive, by the hives' own rules (a privileged process takes nothing from
// its environment); empty when this process has none.
std::string UserHiveFolder() {
  char folder[PATH_MAX];
  return ZevSettingsFolder(FALSE, folder, sizeof folder) ? folder : std::string();
}

} // namespace

std::string UserProtectionKey::Path() {
  const std::string folder = UserHiveFolder();
  return folder.empty() ? folder : folder + "/" + kFileName;
}

std::optional<crypto::SecureBytes> UserProtectionKey::Load() {
  const int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  struct stat info {};
  crypto::SecureBytes key(kKeyBytes);
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == kKeyBytes &&
                  ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(kKeyBytes);
  ::close(fd);
  if (!ok)
    return std::nullopt;
  return key;
}

// Creates the missing folders of the key file's folder, readable by the user alone.
bool UserProtectionKey::MakeFolder() {
  const std::string folder = UserHiveFolder();
  if (folder.empty())
    return false;
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      return true;
  }
}

// Writes the key to a private temporary file and links it into place, so a reader never sees a
// partial key and two processes creating it at once end up sharing the first one.
void UserProtectionKey::Publish(const crypto::SecureBytes& key) {
  const std::string path = Path();
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return;
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (written)
    static_cast<void>(::link(temp.c_str(), path.c_str()));
  ::unlink(temp.c_str());
}

} // namespace zev::cards
