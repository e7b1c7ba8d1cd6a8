// The JSON form of a hive: every key is {"keys": {name: key...}, "values": {name: value...}}, a
// value is {"type": "REG_SZ", "data": "text"}, {"type": "REG_DWORD", "data": 42} or
// {"type": "REG_BINARY", "data": "0A1B"}; the default value has the empty name.
#pragma once

#include <string>

#include "RegistryNode.h"

namespace zev::compat {

// Hives are a few KB: a larger file is refused unread (ERROR_FILE_TOO_LARGE), and no update makes
// one.
constexpr std::size_t kMaxHiveSize = 4 * 1024 * 1024;

// ERROR_FILE_TOO_LARGE for text over the limit, ERROR_BADDB for text that is not JSON, ERROR_REGISTRY_CORRUPT
// for JSON that is not a hive (other members, arrays, nesting deeper than a hive's).
LONG ParseHive(const std::string& text, RegistryNode& root);
std::string FormatHive(const RegistryNode& root);

} // namespace zev::compat
