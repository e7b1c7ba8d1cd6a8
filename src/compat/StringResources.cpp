#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <windows.h>
#include <zevcompat/resources.h>

#include "MainProgram.h"
#include "Unicode.h"

namespace {

using Table = std::pair<const ZEVSTRINGRESOURCE*, UINT>;

std::mutex& TablesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Filled from static initialisers of other binaries, so built on first use.
std::map<HMODULE, Table>& Tables() {
  static std::map<HMODULE, Table> tables;
  return tables;
}

// The text of resource uID in hInstance (null: the executable), or null.
const char16_t* Find(HINSTANCE hInstance, UINT uID) {
  const HMODULE module = hInstance ? hInstance : zev::compat::MainProgram();
  std::lock_guard lock(TablesMutex());
  const auto table = Tables().find(module);
  if (table != Tables().end()) {
    for (UINT i = 0; i < table->second.second; ++i)
      if (table->second.first[i].id == uID && table->second.first[i].text) return table->second.first[i].text;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

}  // namespace

extern "C" {

void ZevRegisterStringResources(HMODULE module, const ZEVSTRINGRESOURCE* table, UINT count) {
  if (!table) return;
  std::lock_guard lock(TablesMutex());
  Tables()[module] = Table(table, count);
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = Find(hInstance, uID);
  if (!text) {
    lpBuffer[0] = 0;
    return 0;
  }
  std::size_t length = zev::compat::WideLength(text);
  if (length > static_cast<std::size_t>(cchBufferMax - 1))
    length = static_cast<std::size_t>(cchBufferMax - 1);
  std::copy(text, text + length, lpBuffer);
  lpBuffer[length] = 0;
  return static_cast<int>(length);
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = Find(hInstance, uID);
  if (!text) {
    lpBuffer[0] = 0;
    return 0;
  }
  std::string ansi = zev::compat::Utf16ToAnsi(text);
  if (ansi.size() > static_cast<std::size_t>(cchBufferMax - 1))
    ansi.resize(static_cast<std::size_t>(cchBufferMax - 1));
  std::copy(ansi.begin(), ansi.end(), lpBuffer);
  lpBuffer[ansi.size()] = 0;
  return static_cast<int>(ansi.size());
}

}  // extern "C"
