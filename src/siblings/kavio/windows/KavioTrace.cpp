// Kavio.dll's trace entry (exported as ordinal 5): texts go to the debugger output and, when the
// "TraceFile" setting names one, to the end of that file.
#include <zev/kavio.h>

#include <cstring>
#include <string>

#include <windows.h>

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Sorvent\\Kavio";

// The file named by the "TraceFile" setting, the user's before the machine's; "" when neither
// names one. Read on every call, so a changed setting takes effect without a restart.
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

void AppendToFile(const std::string& path, const char* text) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  // One write per text, so that the texts of concurrent callers never interleave.
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  CloseHandle(file);
}

} // namespace

extern "C" void KavioTrace(const char* text) {
  if (!text)
    return;
  OutputDebugStringA(text);
  const std::string path = TraceFilePath();
  if (!path.empty())
    AppendToFile(path, text);
}
