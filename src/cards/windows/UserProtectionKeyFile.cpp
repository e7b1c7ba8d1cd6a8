// The key file on Windows: in the user's roaming application data, which the profile's ACL keeps to
// the user. The module reads no environment: tests give their process a profile of its own.
#include "cards/UserProtectionKey.h"

#include <string>

#include <shlobj.h>
#include <windows.h>

namespace zev::cards {

namespace {

constexpr const char* kFileName = "zevsecurity-user.key";

std::string UserHiveFolder() {
  char appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)))
    return {};
  return std::string(appData) + "\\Sorvent\\ZEVSecurity";
}

class File {
public:
  explicit File(HANDLE handle) noexcept : handle_(handle) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  HANDLE Get() const noexcept { return handle_; }
  bool Valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

private:
  HANDLE handle_;
};

} // namespace

std::string UserProtectionKey::Path() {
  return UserHiveFolder() + "\\" + kFileName;
}

std::optional<crypto::SecureBytes> UserProtectionKey::Load() {
  File file(CreateFileA(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid())
    return std::nullopt;
  LARGE_INTEGER size{};
  crypto::SecureBytes key(kKeyBytes);
  DWORD read = 0;
  const bool ok = GetFileSizeEx(file.Get(), &size) && size.QuadPart == static_cast<LONGLONG>(kKeyBytes) &&
                  ReadFile(file.Get(), key.data(), static_cast<DWORD>(key.size()), &read, nullptr) &&
                  read == kKeyBytes;
  if (!ok)
    return std::nullopt;
  return key;
}

bool UserProtectionKey::MakeFolder() {
  const std::string folder = UserHiveFolder();
  if (folder.empty())
    return false;
  for (std::size_t slash = folder.find_first_of("\\/", 3);; slash = folder.find_first_of("\\/", slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return false;
    if (slash == std::string::npos)
      return true;
  }
}

// Writes the key to a temporary file and moves it into place without replacing, so a reader
// never sees a partial key and two processes creating it at once end up sharing the first one.
void UserProtectionKey::Publish(const crypto::SecureBytes& key) {
  const std::string path = Path();
  const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  bool written = false;
  {
    File file(
        CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
      return;
    DWORD done = 0;
    written = WriteFile(file.Get(), key.data(), static_cast<DWORD>(key.size()), &done, nullptr) &&
              done == key.size() && FlushFileBuffers(file.Get());
  }
  if (!written || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
    DeleteFileA(temp.c_str());
}

} // namespace zev::cards
