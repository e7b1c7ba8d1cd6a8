// Kavio.dll's trace entry (exported as ordinal 5): texts go to the debugger output and, when the
// "TraceFile" setting names one, to the end of that file.
#include <zev/kavio.h>

#include <cstring>
#include <string>

#include <windows.h>

#include "siblings/kavio/TraceFileSetting.h"

namespace {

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
  const std::string path = zev::kavio::TraceFilePath();
  if (!path.empty())
    AppendToFile(path, text);
}
