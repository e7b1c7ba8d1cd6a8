#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <windows.h>
#include <zevcompat/resources.h>

#include "MainProgram.h"
#include "Unicode.h"

namespace {

// Copies of the texts: a module may be unloaded while its handle stays in the map, and a later
// module loaded at the same address replaces the entry when it registers.
using Table = std::map<UINT, std::u16string>;

std::mutex& TablesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Filled from static initialisers of other binaries, so built on first use.
std::map<HMODULE, Table>& Tables() {
  static std::map<HMODULE, Table> tables;
  return tables;
}

// The text of resource uID in hInstance (null: the executable), or nothing.
std::optional<std::u16string> Find(HINSTANCE hInstance, UINT uID) {
  const HMODULE module = hInstance ? hInstance : zev::compat::MainProgram();
  std::lock_guard lock(TablesMutex());
  const auto table = Tables().find(module);
  if (table != Tables().end()) {
    const auto entry = table->second.find(uID);
    if (entry != table->second.end())
      return entry->second;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return std::nullopt;
}

// The text to copy into a caller's buffer of cchBufferMax characters; nothing, with the last error
// set or the buffer emptied, when there is none.
template <typename Char>
std::optional<std::u16string> FindForBuffer(HINSTANCE hInstance, UINT uID, Char* lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  std::optional<std::u16string> text = Find(hInstance, uID);
  if (!text)
    lpBuffer[0] = 0;
  return text;
}

} // namespace

extern "C" {

void ZevRegisterStringResources(HMODULE module, const ZEVSTRINGRESOURCE* table, UINT count) {
  if (!table)
    return;
  Table copy;
  for (UINT i = 0; i < count; ++i)
    if (table[i].text)
      copy[table[i].id] = table[i].text;
  std::lock_guard lock(TablesMutex());
  Tables()[module] = std::move(copy);
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  const std::optional<std::u16string> text = FindForBuffer(hInstance, uID, lpBuffer, cchBufferMax);
  if (!text)
    return 0;
  const std::size_t length = std::min(text->size(), static_cast<std::size_t>(cchBufferMax - 1));
  std::copy(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(length), lpBuffer);
  lpBuffer[length] = 0;
  return static_cast<int>(length);
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  const std::optional<std::u16string> text = FindForBuffer(hInstance, uID, lpBuffer, cchBufferMax);
  if (!text)
    return 0;
  std::string ansi = zev::compat::Utf16ToAnsi(*text);
  if (ansi.size() > static_cast<std::size_t>(cchBufferMax - 1))
    ansi.resize(static_cast<std::size_t>(cchBufferMax - 1));
  std::copy(ansi.begin(), ansi.end(), lpBuffer);
  lpBuffer[ansi.size()] = 0;
  return static_cast<int>(ansi.size());
}

} // extern "C"
