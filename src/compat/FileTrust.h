// Checks of who may change a file or folder, for the rules of privileged processes and hives.
#pragma once

#include <sys/stat.h>

#include <string>

namespace zev::compat {

// Root, or setuid/setgid (AT_SECURE): the environment must not choose files.
bool IsPrivilegedProcess();

// The file or folder belongs to root or the effective user and no group or other may write to it.
bool OwnedByUsOnly(const struct stat& info);

// `path` is absolute and it and every folder above it, as written and resolved, belong to root
// and are writable by root alone; `stickyFolders` lets folders such as /tmp pass, where nobody
// may replace another's entries.
bool OnlyRootCanReplace(const std::string& path, bool stickyFolders);

} // namespace zev::compat
