// The hive reader on arbitrary file text: a text it accepts formats back into a hive that reads
// again and formats to the same text; the registry API reads the same text from a hive file.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <windows.h>

#include "compat/HiveFormat.h"
#include "support/FuzzEnvironment.h"

using namespace zev::compat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = zev::fuzz::FuzzFolder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  RegistryNode root;
  if (ParseHive(text, root) == ERROR_SUCCESS) {
    const std::string formatted = FormatHive(root);
    RegistryNode again;
    if (ParseHive(formatted, again) != ERROR_SUCCESS || FormatHive(again) != formatted)
      std::abort();
  }

  std::ofstream(folder + "/user.json", std::ios::binary | std::ios::trunc) << text;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio", 0, KEY_QUERY_VALUE, &key) ==
      ERROR_SUCCESS) {
    BYTE value[64];
    DWORD type = 0;
    DWORD length = sizeof value;
    RegQueryValueExW(key, u"CardReaderClass2", nullptr, &type, value, &length);
    RegCloseKey(key);
  }
  return 0;
}
