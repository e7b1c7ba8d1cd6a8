// The card image on disk on Windows: written back through a temporary file beside it, flushed,
// then moved over it in one step; held by one user at a time through a lock file beside it.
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
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    throw std::runtime_error("the card image " + path + " is read-only");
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

namespace zev::sim {

CardImageLock::CardImageLock(const std::string& path) {
  // Opened without sharing: a second holder gets ERROR_SHARING_VIOLATION.
  HANDLE file = CreateFileA((path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION)
      throw CardImageInUse("the card image " + path + " is in use by another program");
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

CardImageLock::~CardImageLock() {
  if (handle_ != -1)
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

} // namespace zev::sim
