// The settings of the module and its siblings: string values under "SOFTWARE\Sorvent\Kavio", and
// the one secret, which lives in a file of its own beside the machine hive, never in a hive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zev::tools {

class SettingsStore {
public:
  enum class Hives { UserThenMachine, MachineOnly };
  struct Setting {
    const char* name;
    Hives hives;
    bool secret; // never printed; typed like a PIN; kept where IssuerCodeSource reads it
    const char* meaning;
    const char* defaultValue;
  };
  struct Value {
    std::string text;
    std::string hive;  // "user" or "machine"
    std::string where; // a secret's file (and who can read it); empty for hive values
    std::string note;  // why a secret that is there is not used; empty when it is
  };

  static const std::vector<Setting>& Settings();
  // nullptr for a name that is not a documented setting.
  static const Setting* Find(const std::string& name);

  // The value the components read: a non-empty user value first, then the machine's. A secret's
  // text stays empty: it is never read into this process's output.
  static std::optional<Value> Read(const Setting& setting);
  // An empty text removes the value; writing a secret also removes what is left of it in the
  // machine hive. Throws HostError when the hive or file cannot be written.
  static void Write(const Setting& setting, bool machine, std::string_view text);
  // The form the module takes the secret in: 16 hex digits.
  static bool IsIssuerCode(std::string_view text);
};

} // namespace zev::tools
