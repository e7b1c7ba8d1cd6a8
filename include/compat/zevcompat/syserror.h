// The Win32 error code of a failed POSIX call, for the components that report file failures the
// Windows way (the hives, the card images).
#pragma once

#include "base.h"

extern "C" {
// ERROR_ACCESS_DENIED for EACCES, EPERM and EROFS, ERROR_NOT_ENOUGH_MEMORY for ENOMEM,
// ERROR_DISK_FULL for ENOSPC and EDQUOT, ERROR_FILE_TOO_LARGE for EFBIG; `fallback` for any other.
DWORD ZevWin32ErrorFromErrno(int error, DWORD fallback);
}
