/*
 * Converts text between UTF-16 and either UTF-8 or the one ANSI code page offered here, with the
 * Windows calling conventions. Both directions validate their arguments, build the whole result in
 * a string and pass it to Deliver, which alone deals with the caller's output buffer. Failures
 * return 0 with the reason in SetLastError.
 */
#include <cstring>
#include <string>

#include <windows.h>

#include "Unicode.h"

namespace {

using zev::compat::UnicodeToAnsi;

constexpr UINT kAnsiCodePage = 1252;

// The two symbolic values do not depend on system or thread settings here; both mean
// kAnsiCodePage.
bool IsAnsi(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == kAnsiCodePage;
}

// Copies a finished conversion out the Windows way: size query when the buffer size is 0,
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
template <typename Char> int Deliver(const std::basic_string<Char>& result, Char* out, int capacity) {
  const int needed = static_cast<int>(result.size());
  // Must come before the null check, since a size query may pass no buffer. For a result of 5
  // characters, capacity 0 returns 5, capacity 4 fails with nothing written, and capacity 5 copies
  // all of them.
  if (capacity == 0)
    return needed;
  if (!out || capacity < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (needed > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No terminator is added: the output ends in one only if the source length included it.
  std::memcpy(out, result.data(), result.size() * sizeof(Char));
  return needed;
}

} // namespace

extern "C" {

UINT WINAPI GetACP() {
  return kAnsiCodePage;
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (!IsAnsi(CodePage) && CodePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // -1: zero-terminated, and the terminator is converted too.
  const std::size_t length =
      cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
  const std::string_view source(lpMultiByteStr, length);
  try {
    std::u16string result;
    if (CodePage == CP_UTF8) {
      bool valid = true;
      result = zev::compat::Utf8ToUtf16(source, &valid);
      // Without MB_ERR_INVALID_CHARS malformed input is no error, and whatever the converter made
      // of it is delivered.
      if (!valid && (dwFlags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    } else {
      result = zev::compat::AnsiToUtf16(source);
    }
    return Deliver(result, lpWideCharStr, cchWideChar);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               BOOL* lpUsedDefaultChar) {
  const bool utf8 = CodePage == CP_UTF8;
  // UTF-8 can encode everything, so a default character makes no sense there.
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (!IsAnsi(CodePage) && !utf8) || (utf8 && (lpDefaultChar || lpUsedDefaultChar))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator counts as well, so "ab" is converted as 3 units.
  const std::size_t length =
      cchWideChar == -1 ? zev::compat::WideLength(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
  const std::u16string_view source(lpWideCharStr, length);
  try {
    std::string result;
    if (utf8) {
      result = zev::compat::Utf16ToUtf8(source);
    } else {
      const char fallback = lpDefaultChar ? *lpDefaultChar : '?';
      bool usedDefault = false;
      // Each UTF-16 unit gives exactly one byte, so a surrogate pair takes two bytes of output.
      result.resize(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) {
        if (!UnicodeToAnsi(source[i], &result[i])) {
          result[i] = fallback;
          usedDefault = true;
        }
      }
      // Set before Deliver, so the caller learns it from a size query or a too small buffer as
      // well.
      if (lpUsedDefaultChar)
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    return Deliver(result, lpMultiByteStr, cbMultiByte);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
}

} // extern "C"
