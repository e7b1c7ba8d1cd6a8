/*
 * Builds one trace text on the stack and passes it to KavioTrace. The message is formatted first
 * into its own buffer, then the header with program name, thread and time, and the message is
 * copied in right behind the header.
 */
#include "config/TraceLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <windows.h>
#include <zev/kavio.h>

namespace zev::config {

namespace {

constexpr std::size_t kMessageSize = 4050;
constexpr std::size_t kTimeSize = 200;
constexpr std::size_t kHeaderSize = 460;

} // namespace

std::string_view ProgramName(std::string_view modulePath) {
  // Only the last extension goes: "/opt/kit/tool.v2.exe" gives "tool.v2".
  const std::size_t dot = modulePath.find_last_of('.');
  if (dot != std::string_view::npos)
    modulePath = modulePath.substr(0, dot);
  // Executables here live under '/' paths; '\' stays a separator for paths written the Windows way.
  const std::size_t separator = modulePath.find_last_of("\\/");
  if (separator != std::string_view::npos)
    modulePath.remove_prefix(separator + 1);
  return modulePath;
}

void TraceLog(const char* format, ...) {
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  char modulePath[MAX_PATH] = {};
  const DWORD pathLength = GetModuleFileNameA(nullptr, modulePath, MAX_PATH);
  // A path that was cut reports the full buffer size, so the length is held to MAX_PATH - 1.
  const std::string_view program =
      ProgramName(std::string_view(modulePath, pathLength < MAX_PATH ? pathLength : MAX_PATH - 1));

  SYSTEMTIME now{};
  GetLocalTime(&now);
  char time[kTimeSize];
  std::snprintf(time, sizeof time, "%02d/%02d/%04d %02d:%02d:%02d", now.wDay, now.wMonth, now.wYear,
                now.wHour, now.wMinute, now.wSecond);

  char text[kHeaderSize + kMessageSize];
  const int headerLength =
      std::snprintf(text, kHeaderSize, "----------------[%.*s,%u,%s]\r\n", static_cast<int>(program.size()),
                    program.data(), static_cast<unsigned>(GetCurrentThreadId()), time);
  // snprintf returns the length it wanted, not what it stored. Clamping to 459 puts the message
  // over the header's terminator, and a failed header is skipped.
  const std::size_t used =
      headerLength < 0 ? 0 : std::min(static_cast<std::size_t>(headerLength), kHeaderSize - 1);
  std::memcpy(text + used, message, std::strlen(message) + 1);
  KavioTrace(text);
}

} // namespace zev::config
