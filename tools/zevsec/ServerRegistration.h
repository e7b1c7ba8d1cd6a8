// Registers the module and its siblings from the folder zevsec was built or installed into: the
// libraries are looked up in ../lib relative to the folder of the zevsec binary (the build tree's
// bin/ and lib/), in the installed library folder beside bin/, then in the binary's own folder.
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
    // For a failure of the hive written: a sentence naming its file and what is wrong with it.
    std::string hive;
  };

  // libzevsecurityicc.so, libzevbanking.so, libzevsim.so.
  static const std::vector<std::string>& Libraries();
  static std::filesystem::path Find(const std::string& library);

  // Calls DllRegisterServer / DllUnregisterServer of each library found. HKEY_CLASSES_ROOT writes
  // to the machine hive when running as root and to the user's hive otherwise. Unregistering also
  // removes the module's type library and its interfaces, and then every key left empty on the way
  // to them, so nothing register wrote stays behind.
  static std::vector<Outcome> Run(const std::vector<std::string>& libraries, bool unregister);

  // One sentence for each component whose registration in a user's hive shadows the machine's:
  // programs of that user load the user's copy. As root, the hive of the user who ran sudo.
  static std::vector<std::string> Shadowing();
};

} // namespace zev::tools
