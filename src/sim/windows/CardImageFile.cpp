// The card image on disk on Windows: the path as given, written through a temporary file beside it,
// flushed, then moved over it in one step.
#include "sim/CardImageFile.h"

#include <string>

#include <windows.h>

namespace zev::sim {

namespace {

bool IsDiskFull(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  const DWORD error = GetLastError();
  throw CardImageError(what + " " + path +
                           (IsDiskFull(error) ? ": the disk is full" : ": error " + std::to_string(error)),
                       IsDiskFull(error));
}

class Handle {
public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return handle_; }

private:
  HANDLE handle_;
};

} // namespace

CardImageFile::CardImageFile(const std::string& path, FinalLink) : path_(path) {
  if (path.empty())
    throw CardImageError("no card image named");
  const auto slash = path.find_last_of("/\\");
  folderPath_ = slash == std::string::npos ? "." : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
}

CardImageFile::~CardImageFile() = default;

bool CardImageFile::Exists() const {
  return GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string CardImageFile::Read() const {
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    throw CardImageError(path_ + " is a folder, not a card image");
  Handle file(CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE)
    Fail("cannot open card image", path_);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size))
    Fail("cannot read", path_);
  if (static_cast<unsigned long long>(size.QuadPart) > kMaxSize)
    throw CardImageError(path_ + " is too large for a card image");
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!text.empty() && (!ReadFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                        got != text.size()))
    Fail("cannot read", path_);
  return text;
}

void CardImageFile::Replace(const std::string& text) const {
  Write(text, true);
}

void CardImageFile::Create(const std::string& text) const {
  Write(text, false);
}

void CardImageFile::Write(const std::string& text, bool replace) const {
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !replace)
    throw CardImageExists(path_ + " exists");
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    throw CardImageError("the card image " + path_ + " is read-only");
  const std::string temp = path_ + ".tmp-" + std::to_string(GetCurrentProcessId());
  {
    Handle file(
        CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE)
      Fail("cannot create a file beside", path_);
    DWORD written = 0;
    if (!WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(file.Get())) {
      const DWORD error = GetLastError();
      CloseHandle(file.Get());
      DeleteFileA(temp.c_str());
      SetLastError(error);
      Fail("cannot write", path_);
    }
  }
  const BOOL moved =
      replace ? MoveFileExA(temp.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
              : MoveFileExA(temp.c_str(), path_.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!moved) {
    const DWORD error = GetLastError();
    DeleteFileA(temp.c_str());
    SetLastError(error);
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
      throw CardImageExists(path_ + " exists");
    Fail("cannot replace", path_);
  }
}

void CardImageFile::RemoveStaleTemporaries() const {
  WIN32_FIND_DATAA found{};
  HANDLE search = FindFirstFileA((path_ + ".tmp-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      DeleteFileA((folderPath_ + "\\" + found.cFileName).c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

} // namespace zev::sim
