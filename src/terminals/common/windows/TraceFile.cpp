#include "terminals/common/TraceFile.h"

#include <stdexcept>

#include <windows.h>

namespace zev::siblings {

namespace {

std::wstring WidePath(const std::string& path) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), size);
  return wide;
}

// The file itself rather than what a reparse point (a symbolic link or junction) names; a
// reparse point found there is refused. The new file takes the ACL of its folder.
HANDLE OpenForAppending(const std::string& path) {
  HANDLE file =
      CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

} // namespace

TraceFile::TraceFile(const std::string& path)
    : handle_(reinterpret_cast<std::intptr_t>(OpenForAppending(path))) {
  if (reinterpret_cast<HANDLE>(handle_) == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot open the trace file " + path);
}

TraceFile::~TraceFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void TraceFile::Append(std::string_view text) {
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

} // namespace zev::siblings
