#include "SettingsStore.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>
#include <zevcompat/hives.h>
#include <zevcompat/trust.h>

#include "HostError.h"
#include "base/SecureString.h"
#include "cards/FileDescriptor.h"
#include "cards/IssuerCodeSource.h"
#include <zev/Hex.h>

namespace zev::tools {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Sorvent\\Kavio";

// A missing key, a missing value, another type than REG_SZ, an empty string and data longer than
// the buffer all give nullopt, so Read goes on to the next hive.
std::optional<std::string> ReadFrom(HKEY root, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  char buffer[4096];
  DWORD type = REG_NONE;
  DWORD size = sizeof buffer;
  const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return std::nullopt;
  // Registry data need not end in a NUL, so the scan is bounded by the size returned. Where a
  // terminator is stored, it stays out of the value.
  std::string value(buffer, strnlen(buffer, size));
  if (value.empty())
    return std::nullopt;
  return value;
}

[[noreturn]] void Fail(LSTATUS status, const std::string& what, bool machine) {
  char hive[1024];
  const bool named =
      ZevDescribeHiveFailure(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, status, hive, sizeof hive) > 0;
  throw HostError(HRESULT_FROM_WIN32(static_cast<DWORD>(status)),
                  what + ": " + SystemText(HRESULT_FROM_WIN32(static_cast<DWORD>(status))), "zevsec",
                  named ? std::string(hive)
                  : machine
                      ? "The machine hive needs root (or ZEV_COMPAT_ROOT pointing at a writable folder)."
                      : "Check that the user's configuration folder is writable.");
}

using cards::IssuerCodeSource;

constexpr const char* kGroupHint =
    "The file belongs to root and group zevsecurity (create it once with \"groupadd zevsecurity\"); root "
    "and the group's members can then write to the cards that need the code.";

// Reports E_ACCESSDENIED for any errno; the actual cause is in the message text only.
[[noreturn]] void FailFile(int error, const std::string& what) {
  throw HostError(
      E_ACCESSDENIED, what + ": " + std::strerror(error), "zevsec",
      std::string("Writing the code needs root (or ZEV_COMPAT_ROOT pointing at a folder of yours). ") +
          kGroupHint);
}

// Who may read the code, as config get shows it beside the file's name.
std::string Readers(const std::string& path) {
  // If the file cannot be examined, the bare path is returned with no statement about its readers.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return path;
  const group* zevGroup = ::getgrnam(IssuerCodeSource::kGroupName);
  const std::string group = IssuerCodeSource::kGroupName;
  if (!zevGroup)
    return path + " (its owner alone: there is no group " + group + ")";
  const bool groupReads = (info.st_mode & S_IRGRP) && zevGroup->gr_gid == info.st_gid;
  return path + (groupReads ? " (its owner and group " + group + ")" : std::string(" (its owner alone)"));
}

// The secret's own file: a temporary file of mode 0640 (0600 while there is no group zevsecurity)
// renamed into place, in a folder nobody else may change; an empty text removes it.
void WriteSecretFile(const crypto::SecureString& text) {
  char folderPath[PATH_MAX];
  if (!ZevSettingsFolder(TRUE, folderPath, sizeof folderPath))
    FailFile(EACCES,
             "This process has no machine settings folder (ZEV_COMPAT_ROOT is one others may change)");
  // An existing folder is accepted here because the ownership and mode checks below apply to it as
  // well.
  if (::mkdir(folderPath, 0755) != 0 && errno != EEXIST)
    FailFile(errno, std::string("Cannot create ") + folderPath);
  // Everything after this works relative to the open descriptor, so the folder that is checked is
  // also the one written to, even if the path is renamed meanwhile.
  const cards::FileDescriptor folder(::open(folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (folder.Get() < 0)
    FailFile(errno, std::string("Cannot open ") + folderPath);
  // The owner must be root or the effective user, and neither group nor others may write: mode
  // 0755 passes, 0775 ends in EPERM.
  if (::fstat(folder.Get(), &info) != 0 || (info.st_uid != 0 && info.st_uid != ::geteuid()) ||
      (info.st_mode & (S_IWGRP | S_IWOTH)))
    FailFile(EPERM, std::string(folderPath) + " may be changed by others");
  const char* name = IssuerCodeSource::kFileName;
  if (text.empty()) {
    // Removing a file that does not exist counts as success, so clearing the code twice works.
    if (::unlinkat(folder.Get(), name, 0) != 0 && errno != ENOENT)
      FailFile(errno, std::string("Cannot remove ") + IssuerCodeSource::Location());
    return;
  }
  // The process ID keeps concurrent writers apart. A leftover of the same name is unlinked first,
  // since O_EXCL would otherwise refuse to create the file.
  const std::string temporary = std::string(".") + name + "." + std::to_string(::getpid());
  ::unlinkat(folder.Get(), temporary.c_str(), 0);
  // Created as 0600, so nobody but the owner can open the file before its group is set.
  cards::FileDescriptor file(
      ::openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.Get() < 0)
    FailFile(errno, std::string("Cannot write in ") + folderPath);
  const group* zevGroup = ::getgrnam(IssuerCodeSource::kGroupName);
  crypto::SecureString line(text);
  line.push_back('\n');
  // The order matters: the group is set before the mode opens to 0640, or the file's initial group
  // could read it for a moment. The owner ID -1 leaves the owner as it is. The data is synced
  // before the rename, so a crash cannot leave the final name on unwritten content.
  bool ok = (!zevGroup || (::fchown(file.Get(), static_cast<uid_t>(-1), zevGroup->gr_gid) == 0 &&
                           ::fchmod(file.Get(), 0640) == 0)) &&
            cards::WriteAll(file.Get(), line.data(), line.size()) && ::fsync(file.Get()) == 0;
  // Saved at once, because the close and unlink calls below may overwrite errno.
  int failure = ok ? 0 : errno;
  // A failed close counts as a failed write, but it does not replace an earlier error.
  if (::close(file.Release()) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  // The rename is atomic: a reader opens either the complete old file or the complete new one. The
  // sync of the folder at the end makes the new name durable.
  if (ok && ::renameat(folder.Get(), temporary.c_str(), folder.Get(), name) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    FailFile(failure, std::string("Cannot write ") + IssuerCodeSource::Location());
  }
  ::fsync(folder.Get());
}

// The secret's old place: a value the machine hive may still hold from before it had a file.
void RemoveFromMachineHive(const char* name) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND)
    return;
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueA(key, name);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    Fail(status, std::string("The old setting ") + name + " cannot be removed from the machine hive", true);
}

std::optional<SettingsStore::Value> ReadSecret() {
  const IssuerCodeSource::Result stored = IssuerCodeSource::Read();
  // The text stays empty in every branch; callers learn the state from the note and the location.
  SettingsStore::Value value{"", "machine", IssuerCodeSource::Location(), ""};
  switch (stored.state) {
  case IssuerCodeSource::State::Missing:
    return std::nullopt;
  case IssuerCodeSource::State::Found:
    // A malformed code still yields a value, so it is shown as set but unused instead of as
    // absent.
    if (!SettingsStore::IsIssuerCode(stored.text))
      value.note = "(set, but not 16 hex digits: not used)";
    value.where = Readers(value.where);
    return value;
  case IssuerCodeSource::State::LeftInHive:
    // Only the location differs from the other unusable states; the note comes from the shared
    // branch below.
    value.where = "machine hive";
    [[fallthrough]];
  default:
    value.note = IssuerCodeSource::Explain(stored.state);
    return value;
  }
}

} // namespace

const std::vector<SettingsStore::Setting>& SettingsStore::Settings() {
  // Built once and never changed, so the pointers Find returns stay valid. The order here is also
  // the order in which config get lists the settings.
  static const std::vector<Setting> settings{
      {"CardReaderClass2", Hives::UserThenMachine, false,
       "\"1\": AuthenticateUI (zevsec --keypad) takes the PIN on the reader's keypad", "0"},
      {"CardReader", Hives::UserThenMachine, false, "name of the PC/SC reader the banking component uses",
       "the first reader with a card"},
      {"TraceFile", Hives::UserThenMachine, false, "file the trace lines are appended to (also syslog)",
       "none"},
      {"GDIssuerWriteProtectionCode", Hives::MachineOnly, true,
       "write-protection code (16 hex digits) shared by some GD card issuers", "none"},
  };
  return settings;
}

const SettingsStore::Setting* SettingsStore::Find(const std::string& name) {
  for (const Setting& setting : Settings())
    if (name == setting.name)
      return &setting;
  return nullptr;
}

std::optional<SettingsStore::Value> SettingsStore::Read(const Setting& setting) {
  if (setting.secret)
    return ReadSecret();
  // An empty user value counts as absent: with TraceFile empty for the user and "/tmp/t" in the
  // machine hive, the result is "/tmp/t" from "machine". Machine-only settings skip the user hive.
  if (setting.hives == Hives::UserThenMachine)
    if (auto user = ReadFrom(HKEY_CURRENT_USER, setting.name))
      return Value{*user, "user"};
  if (auto machine = ReadFrom(HKEY_LOCAL_MACHINE, setting.name))
    return Value{*machine, "machine"};
  return std::nullopt;
}

void SettingsStore::Write(const Setting& setting, bool machine, std::string_view text) {
  if (setting.secret) {
    WriteSecretFile(crypto::SecureString(text));
    RemoveFromMachineHive(setting.name);
    return;
  }
  machine = machine || setting.hives == Hives::MachineOnly;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kSettingsKey, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    Fail(status, "The settings key cannot be opened", machine);
  if (text.empty()) {
    status = RegDeleteValueA(key, setting.name);
    if (status == ERROR_FILE_NOT_FOUND)
      status = ERROR_SUCCESS;
  } else {
    const std::string terminated(text);
    status = RegSetValueExA(key, setting.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(terminated.c_str()),
                            static_cast<DWORD>(terminated.size() + 1));
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    Fail(status, "The setting cannot be written", machine);
}

bool SettingsStore::IsIssuerCode(std::string_view text) {
  return text.size() == 16 && hex::AllDigits(text);
}

} // namespace zev::tools
