#include <zev/kavio.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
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

// Never through a symbolic link: one planted at the path would send the texts elsewhere.
void AppendToFile(const std::string& path, const char* text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  // One write per text, so that the texts of concurrent callers never interleave.
  [[maybe_unused]] const ssize_t written = write(fd, text, std::strlen(text));
  close(fd);
}

} // namespace

extern "C" void KavioTrace(const char* text) {
  if (!text)
    return;
  static std::once_flag logOpened;
  std::call_once(logOpened, [] { openlog("kavio", LOG_PID, LOG_USER); });
  syslog(LOG_USER | LOG_DEBUG, "%s", text);

  const std::string path = TraceFilePath();
  if (!path.empty())
    AppendToFile(path, text);
}
