/*
 * Provides the thread's last error, thread IDs, local time and LocalFree on top of the C library
 * and the kernel.
 */
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <windows.h>

namespace {

// One value per thread, so a failure in one thread does not overwrite the code another is about to
// read.
thread_local DWORD tLastError = ERROR_SUCCESS;

} // namespace

extern "C" {

DWORD WINAPI GetLastError() {
  return tLastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
  tLastError = dwErrCode;
}

// The kernel's thread ID: stable for the thread's life and unique among living threads.
DWORD WINAPI GetCurrentThreadId() {
  return static_cast<DWORD>(syscall(SYS_gettid));
}

void WINAPI GetLocalTime(SYSTEMTIME* lpSystemTime) {
  if (!lpSystemTime)
    return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and months
  // from 1.
  lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
  lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
  lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
  lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
  lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec);
  // Whole milliseconds, rounded down: 123456789 ns gives 123.
  lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  // The block must come from malloc's family; null is accepted.
  std::free(hMem);
  return nullptr;
}

} // extern "C"
