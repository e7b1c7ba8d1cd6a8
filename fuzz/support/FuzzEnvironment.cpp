/*
 * The first call of FuzzFolder builds a static object that creates the folder, points the registry
 * root at it and then enters the apartment; later calls return the same path.
 */
#include "FuzzEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <objbase.h>

namespace zev::fuzz {

namespace {

struct Folder {
  Folder() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    // mkdtemp replaces the six X in place, so it needs a writable string.
    std::string pattern = std::string(base) + "/zev-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("cannot create " + pattern);
    path = pattern;
    setenv("ZEV_COMPAT_ROOT", path.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

} // namespace

const std::string& FuzzFolder() {
  // Removed with its contents at normal process exit. If the constructor throws, the next call
  // tries again.
  static const Folder folder;
  return folder.path;
}

} // namespace zev::fuzz
