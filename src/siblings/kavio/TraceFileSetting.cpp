#include "siblings/kavio/TraceFileSetting.h"

#include <cstring>

#include <windows.h>

namespace zev::kavio {

namespace {
constexpr const char* kSettingsKey = "SOFTWARE\\Sorvent\\Kavio";
}

std::string TraceFilePath() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      continue;
    char path[4096];
    DWORD type = REG_NONE;
    DWORD size = sizeof path;
    const LSTATUS status =
        RegQueryValueExA(key, "TraceFile", nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
      continue;
    std::string value(path, strnlen(path, size));
    if (!value.empty())
      return value;
  }
  return {};
}

} // namespace zev::kavio
