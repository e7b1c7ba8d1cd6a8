/*
 * Turns the status of a failed hive access into an English sentence naming the hive or its lock
 * file, for callers across a C interface. Describe picks the hive from the root key and words the
 * text; the exported function copies it out, and 0 means there is no text to give.
 */
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include <zevcompat/hives.h>

#include "HiveFile.h"
#include "HiveFormat.h"

namespace {

using zev::compat::HiveFile;

std::string Describe(HKEY root, LONG status) {
  if (root != HKEY_CURRENT_USER && root != HKEY_LOCAL_MACHINE && root != HKEY_CLASSES_ROOT)
    return {};
  // HKEY_CLASSES_ROOT means the machine hive for effective user root and the user hive for anyone
  // else.
  const bool machine = root == HKEY_LOCAL_MACHINE || (root == HKEY_CLASSES_ROOT && geteuid() == 0);
  const HiveFile hive = machine ? HiveFile::Machine() : HiveFile::User();
  if (hive.Path().empty())
    return {};
  switch (status) {
  case ERROR_SHARING_VIOLATION:
    return "Another process has held the lock " + hive.LockPath() + " for " +
           std::to_string(zev::compat::kLockWaitSeconds) + " seconds; `fuser -v " + hive.LockPath() +
           "` lists the processes that have it open.";
  case ERROR_DISK_FULL:
    return "The disk holding " + hive.Path() + " is full; the file was left as it was.";
  case ERROR_FILE_TOO_LARGE:
    return hive.Path() + " is larger than any hive (" +
           std::to_string(zev::compat::kMaxHiveSize / (1024 * 1024)) + " MB); it was not read.";
  case ERROR_BADDB:
  case ERROR_REGISTRY_CORRUPT:
    return hive.Path() + " is not a hive (damaged, or a file of another program); it was left as it was.";
  default:
    return {};
  }
}

} // namespace

extern "C" {

DWORD ZevDescribeHiveFailure(HKEY root, LONG status, char* buffer, DWORD size) {
  try {
    const std::string text = Describe(root, status);
    // The terminator must fit too: 40 characters need a size of 41. A shorter buffer is left
    // untouched, not filled with a cut text.
    if (text.empty() || !buffer || text.size() >= size)
      return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

} // extern "C"
