#include "SettingsStore.h"

#include <windows.h>

#include "HostError.h"
#include "crypto/SecureString.h"

namespace zev::tools {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Sorvent\\Kavio";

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
  std::string value(buffer, strnlen(buffer, size));
  if (value.empty())
    return std::nullopt;
  return value;
}

void Fail(LSTATUS status, const std::string& what, bool machine) {
  throw HostError(HRESULT_FROM_WIN32(static_cast<DWORD>(status)),
                  what + ": " + SystemText(HRESULT_FROM_WIN32(static_cast<DWORD>(status))), "zevsec",
                  machine ? "The machine hive needs root (or ZEV_COMPAT_ROOT pointing at a writable folder)."
                          : "Check that the user's configuration folder is writable.");
}

} // namespace

const std::vector<SettingsStore::Setting>& SettingsStore::Settings() {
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
  if (setting.hives == Hives::UserThenMachine)
    if (auto user = ReadFrom(HKEY_CURRENT_USER, setting.name))
      return Value{*user, "user"};
  if (auto machine = ReadFrom(HKEY_LOCAL_MACHINE, setting.name))
    return Value{*machine, "machine"};
  return std::nullopt;
}

void SettingsStore::Write(const Setting& setting, bool machine, std::string_view text) {
  machine = machine || setting.hives == Hives::MachineOnly;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kSettingsKey, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    Fail(status, "Der Schlüssel der Einstellungen lässt sich nicht öffnen", machine);
  if (text.empty()) {
    status = RegDeleteValueA(key, setting.name);
    if (status == ERROR_FILE_NOT_FOUND)
      status = ERROR_SUCCESS;
  } else {
    const crypto::SecureString terminated(text); // the value may be a secret
    status = RegSetValueExA(key, setting.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(terminated.c_str()),
                            static_cast<DWORD>(terminated.size() + 1));
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    Fail(status, "Die Einstellung lässt sich nicht schreiben", machine);
}

} // namespace zev::tools
