// The commands that need no card: the readers pcscd offers, the registration of the components,
// the settings. Each returns what it shows as JSON.
#pragma once

#include <optional>
#include <string>

#include "OutputWriter.h"

namespace zev::tools {

class HostCommands {
public:
  static Json Readers();
  static Json Register(bool unregister, bool machine, const OutputWriter& out);
  // name empty: every setting. A text table of all settings keeps to name, value and origin so it
  // fits a terminal of 80 columns; one setting, and JSON, show every column.
  static Json ConfigGet(const std::string& name, bool forText);
  static Json ConfigSet(const std::string& name, const std::optional<std::string>& value, bool machine,
                        bool pinStdin);
};

} // namespace zev::tools
