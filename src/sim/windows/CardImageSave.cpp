// Writing a card image back on Windows: a temporary file beside it, flushed, then moved over it
// in one step.
#include "sim/CardImage.h"

#include <stdexcept>
#include <string>

#include <windows.h>

namespace zev::sim {

namespace {

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": error " + std::to_string(GetLastError());
}

} // namespace

void CardImage::Save(const std::string& path) const {
  const std::string text = ToJson().dump(2) + "\n";
  const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE file =
      CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error(SystemError("cannot create a file beside", path));
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(file);
  const std::string error = ok ? std::string() : SystemError("cannot write", temp);
  CloseHandle(file);
  if (!ok) {
    DeleteFileA(temp.c_str());
    throw std::runtime_error(error);
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string moveError = SystemError("cannot replace", path);
    DeleteFileA(temp.c_str());
    throw std::runtime_error(moveError);
  }
}

} // namespace zev::sim
