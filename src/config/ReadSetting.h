#pragma once

#include <string>

namespace zev::config {

// A string value under "SOFTWARE\Sorvent\Kavio": the user's hive first, the machine's when the
// user has none or an empty one; `defaultValue` when neither has it; "" for a value that is not
// a string or does not fit 259 characters. Never fails.
std::string ReadSetting(const char* valueName, const char* defaultValue);

} // namespace zev::config
