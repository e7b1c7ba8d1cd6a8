#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace zev::compat {

// One typed value of a registry key. A REG_SZ keeps its text without terminator; REG_DWORD (four
// bytes, little-endian) and REG_BINARY keep their bytes.
struct RegistryValue {
  std::u16string name;
  DWORD type = REG_NONE;
  std::u16string text;
  std::vector<BYTE> bytes;
};

} // namespace zev::compat
