// The hive files behind the registry, named for a user who must act on a failed call.
#pragma once

#include "../windows.h"

extern "C" {
// One sentence in English naming the hive file behind a registry call on `root` that failed with
// `status` (HKEY_CLASSES_ROOT: the hive it writes to), for the failures a user can act on: the lock
// held by another process (ERROR_SHARING_VIOLATION), a full disk (ERROR_DISK_FULL), a file over the
// size limit (ERROR_FILE_TOO_LARGE) and a damaged file (ERROR_BADDB, ERROR_REGISTRY_CORRUPT).
// Writes it with its terminating zero to `buffer` and returns its length; 0 for any other status
// or when it does not fit in `size` bytes.
DWORD ZevDescribeHiveFailure(HKEY root, LONG status, char* buffer, DWORD size);
}
