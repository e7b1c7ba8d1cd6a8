// Registers the module and its siblings from the folder zevsec was built into: the libraries are
// looked up in ../lib relative to the folder of the zevsec binary (the build tree's bin/ and lib/),
// then in the binary's own folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

namespace zev::tools {

class ServerRegistration {
public:
  struct Outcome {
    std::string library;
    std::string path; // empty when the library was not found
    HRESULT result = S_OK;
  };

  // libzevsecurityicc.so, libzevbanking.so, libzevsim.so.
  static const std::vector<std::string>& Libraries();
  static std::filesystem::path Find(const std::string& library);

  // Calls DllRegisterServer / DllUnregisterServer of each library found. HKEY_CLASSES_ROOT writes
  // to the machine hive when running as root and to the user's hive otherwise.
  static std::vector<Outcome> Run(const std::vector<std::string>& libraries, bool unregister);
};

} // namespace zev::tools
