// The Windows build's TempRegistryRoot: the registry is the prefix's own, so only the folder.
#include "support/TempRegistryRoot.h"

#include <windows.h>

#include <stdexcept>
#include <system_error>

namespace zev::test {

TempRegistryRoot::TempRegistryRoot() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("zevtest." + std::to_string(GetCurrentProcessId()) + "." +
                                              std::to_string(GetTickCount() + attempt));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempRegistryRoot::~TempRegistryRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace zev::test
