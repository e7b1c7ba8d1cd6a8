/*
 * Finds each requested library on disk, loads it into this process and calls its registration or
 * unregistration export. Run drives the work: Find turns a name into a resolved path, and every
 * library gets one Outcome, whether it failed to be found, was refused, did not load or ran. One
 * failure does not stop the libraries after it.
 */
#include "ServerRegistration.h"

#include <system_error>

#include <zevcompat/trust.h>

namespace zev::tools {

namespace {

// Reads the kernel's link to the running binary, so the result depends neither on argv[0] nor on
// the working directory. An empty path means failure, which Find reports as not found.
std::filesystem::path BinaryFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

using RegistrationEntry = HRESULT(STDAPICALLTYPE*)();

} // namespace

const std::vector<std::string>& ServerRegistration::Libraries() {
  static const std::vector<std::string> libraries{"libzevsecurityicc.so", "libzevbanking.so", "libzevsim.so"};
  return libraries;
}

std::filesystem::path ServerRegistration::Find(const std::string& library) {
  const std::filesystem::path bin = BinaryFolder();
  if (bin.empty())
    return {};
  for (const std::filesystem::path& folder : {bin.parent_path() / "lib", bin}) {
    std::error_code error;
    // Symbolic links are resolved here, so the later ownership check and the load both get the
    // real file's path.
    const std::filesystem::path candidate = std::filesystem::weakly_canonical(folder / library, error);
    if (!error && std::filesystem::is_regular_file(candidate, error))
      return candidate;
  }
  return {};
}

std::vector<ServerRegistration::Outcome> ServerRegistration::Run(const std::vector<std::string>& libraries,
                                                                 bool unregister) {
  std::vector<Outcome> outcomes;
  for (const std::string& library : libraries) {
    Outcome outcome{library, Find(library).string(), S_OK};
    if (outcome.path.empty()) {
      outcome.result = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      outcomes.push_back(outcome);
      continue;
    }
    // Root runs the library's code and writes its path for every user: it must be a file no
    // other user can replace (installed, e.g. with cmake --install to /usr/local).
    if (ZevIsPrivilegedProcess() && !ZevOnlyRootCanReplace(outcome.path.c_str())) {
      outcome.result = E_ACCESSDENIED;
      outcomes.push_back(outcome);
      continue;
    }
    HMODULE module = LoadLibraryA(outcome.path.c_str());
    if (!module) {
      outcome.result = HRESULT_FROM_WIN32(GetLastError());
    } else {
      const auto entry = reinterpret_cast<RegistrationEntry>(
          GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
      // The entry point has to return before FreeLibrary, which may unmap its code.
      outcome.result = entry ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
      FreeLibrary(module);
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

} // namespace zev::tools
