/*
 * Judges by owner and mode bits whether anyone but root could replace a file, and tells whether
 * the process runs with raised rights. OnlyRootCanReplace walks the path folder by folder, first
 * as given and then with its links resolved. The C functions at the end wrap these checks and the
 * settings folder lookup for other modules.
 */
#include "FileTrust.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "HiveFile.h"

#include <zevcompat/trust.h>

namespace zev::compat {

namespace {

bool RootOnly(const struct stat& info, bool stickyFolders) {
  if (info.st_uid != 0)
    return false;
  // The mode bits of a link do not control access on Linux, so its owner decides; the folder
  // holding it is checked separately.
  if (S_ISLNK(info.st_mode))
    return true;
  if (!(info.st_mode & (S_IWGRP | S_IWOTH)))
    return true;
  // In a sticky folder users cannot rename or delete what others own, so a root folder of mode
  // 1777 passes when stickyFolders is set, while 0777 fails either way.
  return stickyFolders && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
}

bool PartRootOnly(const std::string& part, bool stickyFolders) {
  struct stat info {};
  return lstat(part.c_str(), &info) == 0 && RootOnly(info, stickyFolders);
}

// Every folder on the way to the absolute path and the path itself, without following links.
bool EveryPartRootOnly(const std::string& path, bool stickyFolders) {
  if (path.empty() || path.front() != '/')
    return false;
  // For /usr/lib/x.so this checks /, /usr and /usr/lib; the file itself follows after the loop.
  for (std::size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (!PartRootOnly(slash == 0 ? std::string("/") : path.substr(0, slash), stickyFolders))
      return false;
  }
  return PartRootOnly(path, stickyFolders);
}

} // namespace

bool IsPrivilegedProcess() {
  return geteuid() == 0 || getauxval(AT_SECURE) != 0;
}

bool OwnedByUsOnly(const struct stat& info) {
  return (info.st_uid == geteuid() || info.st_uid == 0) && !(info.st_mode & (S_IWGRP | S_IWOTH));
}

bool OnlyRootCanReplace(const std::string& path, bool stickyFolders) {
  if (!EveryPartRootOnly(path, stickyFolders))
    return false;
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved))
    return false;
  // The links may be root's own and still lead to a place others can write to, so the target's
  // folders are checked too.
  return EveryPartRootOnly(resolved, stickyFolders);
}

} // namespace zev::compat

extern "C" {

BOOL ZevIsPrivilegedProcess(void) {
  return zev::compat::IsPrivilegedProcess();
}

BOOL ZevOnlyRootCanReplace(const char* path) {
  return path && zev::compat::OnlyRootCanReplace(path, false);
}

DWORD ZevSettingsFolder(BOOL machine, char* buffer, DWORD size) {
  try {
    const std::string folder = zev::compat::SettingsFolder(machine != FALSE);
    // The terminator must fit as well: a size of 10 takes a folder of at most 9 characters, and 0
    // is returned otherwise.
    if (folder.empty() || !buffer || folder.size() >= size)
      return 0;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<DWORD>(folder.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

} // extern "C"
