#include "ServerRegistration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <oleauto.h>
#include <zev/zevsecurity.h>
#include <zev/zevterminal.h>
#include <zevcompat/hives.h>
#include <zevcompat/trust.h>
#include <zevcompat/typelib.h>

#include "client/HostBstr.h"
#include "client/RegisteredServer.h"
#include "compat/HiveFormat.h"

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

struct Component {
  const char* library;
  const CLSID* clsid;
  const char* what;
};

constexpr const char* kModuleLibrary = "libzevsecurityicc.so";

const Component kComponents[] = {
    {kModuleLibrary, &CLSID_ZEVSecurityICC, "the security module"},
    {"libzevbanking.so", &CLSID_ZEVBanking, "the banking component"},
    {"libzevsim.so", &CLSID_ZEVSimTerminal, "the simulated terminal"},
};

std::string ClsidText(const CLSID& clsid) {
  OLECHAR text[64] = {};
  StringFromGUID2(clsid, text, 64);
  return client::Utf8(text, std::char_traits<char16_t>::length(text));
}

// The library registered for the class in one hive's classes, "" when none.
std::string RegisteredIn(HKEY hive, const CLSID& clsid) {
  return client::RegisteredServer(hive, "Software\\Classes\\", clsid);
}

// Deletes the key when it has neither subkeys nor values.
void DeleteIfEmpty(HKEY hive, const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(hive, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return;
  DWORD subKeys = 1, values = 1;
  const LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                          nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (status == ERROR_SUCCESS && subKeys == 0 && values == 0)
    RegDeleteKeyA(hive, path);
}

// The keys registration creates on the way to its entries, innermost first.
void RemoveEmptyKeys() {
  const HKEY hive = geteuid() == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  for (const char* path : {"Software\\Classes\\CLSID", "Software\\Classes\\TypeLib",
                           "Software\\Classes\\Interface", "Software\\Classes", "Software"})
    DeleteIfEmpty(hive, path);
}

// The user hive of the user who ran sudo, read as text: root trusts no file of another user, so it
// only looks for the class's CLSID there (registration writes it as a key name).
std::string SudoUserHive(std::string& user) {
  const char* uid = std::getenv("SUDO_UID");
  if (geteuid() != 0 || !uid || !*uid)
    return {};
  const passwd* entry = getpwuid(static_cast<uid_t>(std::strtoul(uid, nullptr, 10)));
  if (!entry || !entry->pw_dir || entry->pw_uid == 0)
    return {};
  user = entry->pw_name;
  return std::string(entry->pw_dir) + "/.config/zevsecurity/user.json";
}

std::string FileText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string text;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size <= static_cast<off_t>(compat::kMaxHiveSize)) {
    text.resize(static_cast<std::size_t>(info.st_size));
    const ssize_t got = read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  close(fd);
  return text;
}

} // namespace

const std::vector<std::string>& ServerRegistration::Libraries() {
  static const std::vector<std::string> libraries = [] {
    std::vector<std::string> names;
    for (const Component& component : kComponents)
      names.push_back(component.library);
    return names;
  }();
  return libraries;
}

std::filesystem::path ServerRegistration::Find(const std::string& library) {
  const std::filesystem::path bin = BinaryFolder();
  if (bin.empty())
    return {};
  for (const std::filesystem::path& folder :
       {bin.parent_path() / "lib", bin.parent_path() / ZEV_INSTALL_LIBDIR, bin}) {
    std::error_code error;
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
      outcome.result = entry ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
      FreeLibrary(module);
    }
    // The module's DllUnregisterServer leaves its type library registered, as COM servers do.
    if (unregister && library == kModuleLibrary && SUCCEEDED(outcome.result)) {
      const HRESULT hr = UnRegisterTypeLib(LIBID_KAVIOICC, 1, 0, 0, SYS_WIN32);
      if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS)
        outcome.result = hr;
    }
    char hive[1024];
    if (HRESULT_FACILITY(outcome.result) == FACILITY_WIN32 &&
        ZevDescribeHiveFailure(HKEY_CLASSES_ROOT, HRESULT_CODE(outcome.result), hive, sizeof hive) > 0)
      outcome.hive = hive;
    outcomes.push_back(outcome);
  }
  if (unregister)
    RemoveEmptyKeys();
  return outcomes;
}

std::vector<std::string> ServerRegistration::Shadowing() {
  std::vector<std::string> notes;
  std::string user;
  const std::string sudoHive = SudoUserHive(user);
  const std::string sudoText = sudoHive.empty() ? std::string() : FileText(sudoHive);
  for (const Component& component : kComponents) {
    const std::string machine = RegisteredIn(HKEY_LOCAL_MACHINE, *component.clsid);
    if (machine.empty())
      continue;
    if (geteuid() == 0) {
      if (sudoText.find(ClsidText(*component.clsid)) != std::string::npos)
        notes.push_back("The user " + user + " registered " + component.what + " in " + sudoHive +
                        ": their programs load that copy, not " + machine + "; `zevsec unregister`, run as " +
                        user + ", removes it.");
      continue;
    }
    const std::string own = RegisteredIn(HKEY_CURRENT_USER, *component.clsid);
    if (!own.empty() && own != machine)
      notes.push_back(std::string("Your registration of ") + component.what + " (" + own +
                      ") shadows the machine's (" + machine + "); `zevsec unregister` removes yours.");
  }
  return notes;
}

} // namespace zev::tools
