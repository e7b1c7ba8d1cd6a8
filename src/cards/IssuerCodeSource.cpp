#include "cards/IssuerCodeSource.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>
#include <zevcompat/trust.h>

#include "cards/FileDescriptor.h"

namespace zev::cards {

namespace {

// Sixteen digits and a line end leave room; anything longer is no code.
constexpr std::size_t kMaxBytes = 64;

std::string MachineFolder() {
  char folder[PATH_MAX];
  return ZevSettingsFolder(TRUE, folder, sizeof folder) ? folder : std::string();
}

bool OwnedByRootOrUs(const struct stat& info) {
  return info.st_uid == 0 || info.st_uid == ::geteuid();
}

// A group that may read the code is root's or the one named for it; any other group's members
// would read it unseen. A user's own file (below a test's ZEV_COMPAT_ROOT) may keep the user's group.
bool ReadableByTrustedGroupOnly(const struct stat& info) {
  if (!(info.st_mode & S_IRGRP) || info.st_gid == 0)
    return true;
  if (::geteuid() != 0 && info.st_uid == ::geteuid() && info.st_gid == ::getegid())
    return true;
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  return ::getgrnam_r(IssuerCodeSource::kGroupName, &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found && found->gr_gid == info.st_gid;
}

// The old place of the code: its name alone is looked at, never its data.
bool LeftInMachineHive() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, OLESTR("SOFTWARE\\Sorvent\\Kavio"), 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return false;
  const LSTATUS status =
      RegQueryValueExW(key, OLESTR("GDIssuerWriteProtectionCode"), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

IssuerCodeSource::State NotThere() {
  return LeftInMachineHive() ? IssuerCodeSource::State::LeftInHive : IssuerCodeSource::State::Missing;
}

IssuerCodeSource::State FromErrno(int error) {
  // Serves both opens, so a missing folder counts like a missing file. Errors other than ENOENT
  // and EACCES, such as ELOOP for a link met under O_NOFOLLOW, end as Refused.
  if (error == ENOENT)
    return NotThere();
  return error == EACCES ? IssuerCodeSource::State::Unreadable : IssuerCodeSource::State::Refused;
}

} // namespace

std::string IssuerCodeSource::Location() {
  const std::string folder = MachineFolder();
  return folder.empty() ? folder : folder + "/" + kFileName;
}

IssuerCodeSource::Result IssuerCodeSource::Read() {
  Result result;
  const std::string folderPath = MachineFolder();
  if (folderPath.empty()) {
    result.state = State::Refused;
    return result;
  }
  // Whoever may change the folder may put a file of theirs in its place.
  const FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (folder.Get() < 0) {
    result.state = FromErrno(errno);
    return result;
  }
  if (::fstat(folder.Get(), &info) != 0 || !OwnedByRootOrUs(info) || (info.st_mode & (S_IWGRP | S_IWOTH))) {
    result.state = State::Refused;
    return result;
  }
  const FileDescriptor file(
      ::openat(folder.Get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0) {
    result.state = FromErrno(errno);
    return result;
  }
  if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !OwnedByRootOrUs(info) ||
      (info.st_mode & (S_IWGRP | S_IRWXO)) || !ReadableByTrustedGroupOnly(info)) {
    result.state = State::Refused;
    return result;
  }
  result.text.resize(kMaxBytes);
  std::size_t got = 0;
  while (got < kMaxBytes) {
    const ssize_t read = ::read(file.Get(), result.text.data() + got, kMaxBytes - got);
    if (read < 0 && errno == EINTR)
      continue;
    if (read < 0) {
      result.state = State::Refused;
      result.text.clear();
      return result;
    }
    if (read == 0)
      break;
    got += static_cast<std::size_t>(read);
  }
  result.text.resize(got);
  // The file holds the digits and one line end, as zevsec writes it; a CR or anything more is a
  // malformed file, not a code that fails at the card.
  if (!result.text.empty() && result.text.back() == '\n')
    result.text.pop_back();
  result.state = IsCode(result.text) ? State::Found : State::Malformed;
  if (result.state == State::Malformed)
    result.text.clear();
  return result;
}

std::string IssuerCodeSource::Explain(State state) {
  const std::string where = Location().empty() ? std::string("(no settings folder)") : Location();
  switch (state) {
  case State::Refused:
    return "The GD issuer write-protection code in " + where +
           " is not used: it must be a regular file, no link, owned by root with group " + kGroupName +
           " and mode 0640, in a folder only root can change.";
  case State::Malformed:
    return "The GD issuer write-protection code in " + where +
           " is malformed: it must hold 16 hexadecimal digits and one line end; set it again with "
           "\"sudo zevsec config set GDIssuerWriteProtectionCode --machine\".";
  case State::Unreadable:
    return "The GD issuer write-protection code in " + where +
           " may only be read by root and members of group " + kGroupName + ".";
  case State::LeftInHive:
    return std::string(
        "GDIssuerWriteProtectionCode is still in the machine hive, which every user can read, and "
        "is no longer used there: move it with \"sudo zevsec config set "
        "GDIssuerWriteProtectionCode --machine\" (which also removes it from the hive).");
  default:
    return {};
  }
}

} // namespace zev::cards
