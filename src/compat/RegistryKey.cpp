/*
 * Turns registry handles into key descriptions and back. Open stores a heap copy of a key in a
 * table shared by all threads and uses its address as the handle; FromHandle looks the address up
 * and Close removes it. Predefined roots bypass the table and are built anew on demand. A
 * RegistryKey holds only hives and paths, so an open handle does not keep the key itself in
 * existence.
 */
#include "RegistryKey.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "FileTrust.h"

namespace zev::compat {

namespace {

struct OpenKeys {
  std::mutex mutex;
  std::map<const RegistryKey*, std::unique_ptr<RegistryKey>> keys;
};

OpenKeys& Handles() {
  static OpenKeys handles;
  return handles;
}

RegistryPath Concat(RegistryPath path, const RegistryPath& more) {
  path.insert(path.end(), more.begin(), more.end());
  return path;
}

const RegistryPath kClasses = {u"Software", u"Classes"};

} // namespace

RegistryKey RegistryKey::Below(const RegistryPath& subPath, REGSAM desired) const {
  // Every place gets the same subpath, so read and write locations stay parallel. The predefined
  // mark survives only an empty subpath, because a real subkey must exist in a hive to be opened.
  RegistryKey key{{}, {writeTo.hive, Concat(writeTo.path, subPath)}, desired, predefined && subPath.empty()};
  for (const Place& place : readFrom)
    key.readFrom.push_back({place.hive, Concat(place.path, subPath)});
  return key;
}

std::optional<RegistryKey> RegistryKey::FromHandle(HKEY handle) {
  // The hive files are looked up per call: ZEV_COMPAT_ROOT may change between calls.
  if (handle == HKEY_CURRENT_USER)
    return RegistryKey{{{HiveFile::User(), {}}}, {HiveFile::User(), {}}, KEY_ALL_ACCESS, true};
  if (handle == HKEY_LOCAL_MACHINE)
    return RegistryKey{{{HiveFile::Machine(), {}}}, {HiveFile::Machine(), {}}, KEY_ALL_ACCESS, true};
  if (handle == HKEY_CLASSES_ROOT) {
    const HiveFile target = geteuid() == 0 ? HiveFile::Machine() : HiveFile::User();
    // A privileged process reads classes from the machine alone: a user's classes would choose
    // which library it loads.
    if (IsPrivilegedProcess())
      return RegistryKey{{{HiveFile::Machine(), kClasses}}, {target, kClasses}, KEY_ALL_ACCESS, true};
    return RegistryKey{{{HiveFile::User(), kClasses}, {HiveFile::Machine(), kClasses}},
                       {target, kClasses},
                       KEY_ALL_ACCESS,
                       true};
  }
  OpenKeys& handles = Handles();
  std::lock_guard lock(handles.mutex);
  const auto* key = reinterpret_cast<const RegistryKey*>(handle);
  // The handle is only compared as an address until it is found in the table, so a stale or
  // foreign value is rejected without being dereferenced.
  if (!handles.keys.count(key))
    return std::nullopt;
  // Returns a copy, made under the lock, so another thread may close the handle while the caller
  // is still working with the key.
  return *key;
}

HKEY RegistryKey::Open() const {
  auto key = std::make_unique<RegistryKey>(*this);
  OpenKeys& handles = Handles();
  std::lock_guard lock(handles.mutex);
  // Taken before ownership moves into the table, after which `key` is null.
  const HKEY handle = reinterpret_cast<HKEY>(key.get());
  handles.keys.emplace(key.get(), std::move(key));
  return handle;
}

bool RegistryKey::Close(HKEY handle) {
  OpenKeys& handles = Handles();
  std::lock_guard lock(handles.mutex);
  return handles.keys.erase(reinterpret_cast<const RegistryKey*>(handle)) > 0;
}

} // namespace zev::compat
