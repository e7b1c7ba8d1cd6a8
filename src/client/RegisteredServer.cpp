/*
 * Builds the class's InprocServer32 key path from its CLSID and reads the default value, giving ""
 * whenever a step fails.
 */
#include "RegisteredServer.h"

#include <objbase.h>

#include <cstring>

#include "HostBstr.h"

namespace zev::client {

std::string RegisteredServer(HKEY root, const std::string& classes, const CLSID& clsid) {
  OLECHAR text[64] = {};
  if (StringFromGUID2(clsid, text, 64) == 0)
    return {};
  const std::string key =
      classes + "CLSID\\" + Utf8(text, std::char_traits<char16_t>::length(text)) + "\\InprocServer32";
  HKEY handle = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
    return {};
  char path[4096] = {};
  DWORD type = REG_NONE;
  // Passed in as the capacity in bytes; a longer value fails with ERROR_MORE_DATA and gives "".
  DWORD size = sizeof path;
  const LSTATUS status =
      RegQueryValueExA(handle, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return {};
  // Registry strings need not end in a null, so the search for one stops at the buffer's end.
  return std::string(path, strnlen(path, sizeof path));
}

} // namespace zev::client
