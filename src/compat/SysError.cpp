#include <cerrno>

#include <zevcompat/syserror.h>

extern "C" {

DWORD ZevWin32ErrorFromErrno(int error, DWORD fallback) {
  switch (error) {
  case EACCES:
  case EPERM:
  case EROFS:
    return ERROR_ACCESS_DENIED;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case ENOSPC:
  case EDQUOT:
    return ERROR_DISK_FULL;
  case EFBIG:
    return ERROR_FILE_TOO_LARGE;
  default:
    return fallback;
  }
}

} // extern "C"
