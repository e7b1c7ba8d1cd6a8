/*
 * Swaps the process-wide ZEV_COMPAT_ROOT for a fresh folder between construction and destruction,
 * so nested objects must end in reverse order and must not overlap across threads.
 */
#include "support/TempRegistryRoot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zev::test {

TempRegistryRoot::TempRegistryRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zevregistry.XXXXXX").string();
  // mkdtemp overwrites the six X's in the buffer itself.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a temporary registry folder");
  path_ = pattern;
  // Copied at once, since setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("ZEV_COMPAT_ROOT"))
    previous_ = old;
  setenv("ZEV_COMPAT_ROOT", path_.c_str(), 1);
}

TempRegistryRoot::~TempRegistryRoot() {
  if (previous_)
    setenv("ZEV_COMPAT_ROOT", previous_->c_str(), 1);
  else
    unsetenv("ZEV_COMPAT_ROOT");
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempRegistryRoot::WriteIssuerCode(const std::string& text) const {
  const std::filesystem::path file = IssuerCodeFile();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out)
      throw std::runtime_error("cannot write the issuer code file");
  }
  if (chmod(file.c_str(), 0640) != 0)
    throw std::runtime_error("cannot set the issuer code file's mode");
}

} // namespace zev::test
