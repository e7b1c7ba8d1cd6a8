#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace zev::compat {

// What registration needs from a type library in the "MSFT" file format: the library's
// attributes and, per type, its kind, flags, GUID and name. Every offset in the file is checked
// against its segment before it is read.
struct TypeLibFile {
  enum Kind {
    kEnum = 0,
    kRecord = 1,
    kModule = 2,
    kInterface = 3,
    kDispatch = 4,
    kCoclass = 5,
    kAlias = 6,
    kUnion = 7
  };
  enum Platform { kWin16 = 0, kWin32 = 1, kMac = 2, kWin64 = 3 };
  static constexpr WORD kTypeFlagDual = 0x40;
  static constexpr WORD kTypeFlagOleAutomation = 0x100;

  struct Type {
    int kind = kEnum;
    WORD flags = 0;
    std::optional<GUID> guid;
    std::u16string name;
  };

  GUID libid{};
  WORD majorVersion = 0;
  WORD minorVersion = 0;
  LCID lcid = 0;
  int platform = kWin32;
  WORD flags = 0;
  std::u16string name;
  std::u16string helpString;
  std::vector<Type> types;

  // Nullopt when the bytes are not a type library of this format or do not fit it.
  static std::optional<TypeLibFile> Parse(const BYTE* data, std::size_t size);
};

} // namespace zev::compat
