#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "MessageTable.h"
#include "Unicode.h"

namespace {

// German when the user's locale says so: the first of LC_ALL, LC_MESSAGES and LANG that is set.
bool UserPrefersGerman() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value)
      return std::strncmp(value, "de", 2) == 0;
  }
  return false;
}

// The text in the language asked for, with the line end Windows gives; false with the last error
// set when there is none.
bool MessageText(DWORD dwFlags, DWORD dwMessageId, DWORD dwLanguageId, std::u16string& text) {
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & FORMAT_MESSAGE_FROM_STRING)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const zev::compat::SystemMessage* message = zev::compat::FindSystemMessage(dwMessageId);
  if (!message) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return false;
  }
  const WORD primary = dwLanguageId & 0x3FF;
  bool german = false;
  if (primary == LANG_NEUTRAL) {
    german = UserPrefersGerman();
  } else if (primary == LANG_GERMAN) {
    german = true;
  } else if (primary != LANG_ENGLISH) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return false;
  }
  text = german ? message->german : message->english;
  text += u"\r\n";
  return true;
}

// Hands the text out like FormatMessage: into the caller's buffer of nSize characters, or into a
// LocalAlloc'ed one (at least nSize characters) whose address goes to lpBuffer.
template <typename Char>
DWORD Deliver(DWORD dwFlags, const std::basic_string<Char>& text, Char* lpBuffer, DWORD nSize) {
  if (!lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Char* target = lpBuffer;
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    const std::size_t count = std::max<std::size_t>(text.size() + 1, nSize);
    target = static_cast<Char*>(std::calloc(count, sizeof(Char)));
    if (!target) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<Char**>(lpBuffer) = target;
  } else if (nSize < text.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, text.c_str(), (text.size() + 1) * sizeof(Char));
  return static_cast<DWORD>(text.size());
}

} // namespace

extern "C" {

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  try {
    std::u16string text;
    if (!MessageText(dwFlags, dwMessageId, dwLanguageId, text))
      return 0;
    return Deliver(dwFlags, text, lpBuffer, nSize);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  try {
    std::u16string text;
    if (!MessageText(dwFlags, dwMessageId, dwLanguageId, text))
      return 0;
    return Deliver(dwFlags, zev::compat::Utf16ToAnsi(text), lpBuffer, nSize);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

} // extern "C"
