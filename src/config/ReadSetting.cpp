/*
 * Reads one string setting from the registry, asking the user's hive first and the machine's
 * second. QueryValue handles one hive and reports a missing key and a missing value with the same
 * status, which ReadSetting turns into the fallback or the default.
 */
#include "config/ReadSetting.h"

#include <cstring>

#include <windows.h>

namespace zev::config {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Sorvent\\Kavio";
constexpr DWORD kBufferSize = 260;

LSTATUS QueryValue(HKEY root, const char* valueName, DWORD* type, char* buffer, DWORD* size) {
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE, &key);
  if (opened != ERROR_SUCCESS)
    return opened;
  const LSTATUS status =
      RegQueryValueExA(key, valueName, nullptr, type, reinterpret_cast<LPBYTE>(buffer), size);
  RegCloseKey(key);
  return status;
}

} // namespace

std::string ReadSetting(const char* valueName, const char* defaultValue) {
  char buffer[kBufferSize];
  DWORD type = REG_NONE;
  DWORD size = kBufferSize;
  LSTATUS status = QueryValue(HKEY_CURRENT_USER, valueName, &type, buffer, &size);
  // An empty user value (the terminator alone) lets the machine's value show through.
  if (status == ERROR_FILE_NOT_FOUND || (status == ERROR_SUCCESS && type == REG_SZ && size <= 1)) {
    type = REG_NONE;
    // The first query overwrote size with the stored length, so the full capacity must be restored
    // before asking again.
    size = kBufferSize;
    status = QueryValue(HKEY_LOCAL_MACHINE, valueName, &type, buffer, &size);
  }
  if (status == ERROR_FILE_NOT_FOUND)
    return defaultValue ? defaultValue : "";
  // A user value of another type or too long for the buffer also ends here, without the machine's
  // being asked.
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return {};
  // A stored string need not carry its terminator.
  return std::string(buffer, strnlen(buffer, size));
}

} // namespace zev::config
