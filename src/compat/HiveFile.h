#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "RegistryNode.h"

namespace zev::compat {

// How long an update waits for another process's lock: a writer holds it for one read and write
// of a few KB, so anything longer is a stuck or hostile holder.
constexpr int kLockWaitSeconds = 5;

// The folder of the user's or the machine's settings files (the hives and the module's files beside
// them): ZEV_COMPAT_ROOT for both when set, else ~/.config/zevsecurity and /etc/zevsecurity. A
// privileged process takes its home from the user database and ZEV_COMPAT_ROOT only when root
// alone can change that folder; for any other it gets the empty text: no settings files at all.
std::string SettingsFolder(bool machine);

// One hive stored as a JSON file. Reads take the file as it is, parsed again only when it changed
// (HiveCache); an update re-reads it under an
// advisory lock, applies the change and replaces the file atomically, so concurrent writers lose
// nothing and a crash leaves the old or the new hive. A file that does not parse is reported and
// never overwritten. Hive files and their folder must belong to the effective user or root and be
// writable by nobody else; links are never followed.
class HiveFile {
public:
  // HKEY_CURRENT_USER: $XDG_CONFIG_HOME (or ~/.config)/zevsecurity/user.json, mode 0600. A
  // privileged process takes its own home folder from the user database instead.
  static HiveFile User();
  // HKEY_LOCAL_MACHINE: /etc/zevsecurity/machine.json. ZEV_COMPAT_ROOT puts both in one folder
  // (for a privileged process only when root alone can change that folder; else the hives are
  // refused with ERROR_ACCESS_DENIED).
  static HiveFile Machine();

  const std::string& Path() const { return path_; }
  // The lock file beside the hive (mode 0600) that every update holds.
  std::string LockPath() const;

  // ERROR_SUCCESS with the hive (empty when the file does not exist yet), or the Win32 error. The
  // tree is shared with other readers and stays as it is while held.
  LONG Read(std::shared_ptr<const RegistryNode>& root) const;
  // Applies `change` to the current hive and stores the result when it returns ERROR_SUCCESS.
  // ERROR_SHARING_VIOLATION when another process holds the lock for more than a few seconds,
  // ERROR_DISK_FULL when the new hive does not fit on the disk; the file stays as it was.
  LONG Update(const std::function<LONG(RegistryNode&)>& change) const;

private:
  static constexpr mode_t kLockMode = 0600;

  HiveFile(std::string path, mode_t fileMode, mode_t folderMode);

  std::string Folder() const;
  std::string Name() const;
  std::string LockName() const;
  LONG ReadCached(int folder, std::shared_ptr<const RegistryNode>& root) const;
  LONG ReadIn(int folder, RegistryNode& root) const;
  LONG Store(int folder, const std::string& text) const;

  std::string path_;
  mode_t fileMode_;
  mode_t folderMode_;
};

} // namespace zev::compat
