// The settings of the module and its siblings, all string values under "SOFTWARE\Sorvent\Kavio".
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
    bool secret; // never printed; its value is typed like a PIN
    const char* meaning;
    const char* defaultValue;
  };
  struct Value {
    std::string text;
    std::string hive; // "user" or "machine"
  };

  static const std::vector<Setting>& Settings();
  // nullptr for a name that is not a documented setting.
  static const Setting* Find(const std::string& name);

  // The value the components read: a non-empty user value first, then the machine's.
  static std::optional<Value> Read(const Setting& setting);
  // An empty text removes the value. Throws HostError when the hive cannot be written.
  static void Write(const Setting& setting, bool machine, std::string_view text);
};

} // namespace zev::tools
