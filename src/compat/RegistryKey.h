#pragma once

#include <optional>
#include <vector>

#include <windows.h>

#include "HiveFile.h"

namespace zev::compat {

// Where an open key lives: the hives it is read from, first match wins, and the one it is written
// to. HKEY_CLASSES_ROOT is the user's Software\Classes over the machine's (the machine's alone for a
// privileged process); it is written to the machine's as root, else to the user's.
struct RegistryKey {
  struct Place {
    HiveFile hive;
    RegistryPath path;
  };
  std::vector<Place> readFrom;
  Place writeTo;
  REGSAM access = KEY_ALL_ACCESS;
  // A predefined root exists even when its hives are empty.
  bool predefined = false;

  // The key below this one at `subPath`.
  RegistryKey Below(const RegistryPath& subPath, REGSAM access) const;

  // The key of a handle: a predefined root or one handed out by Open; nullopt for anything else.
  static std::optional<RegistryKey> FromHandle(HKEY handle);
  HKEY Open() const;
  static bool Close(HKEY handle);
};

} // namespace zev::compat
