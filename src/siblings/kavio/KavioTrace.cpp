#include <zev/kavio.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include <windows.h>

#include "siblings/kavio/TraceFileSetting.h"

namespace {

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

  const std::string path = zev::kavio::TraceFilePath();
  if (!path.empty())
    AppendToFile(path, text);
}
