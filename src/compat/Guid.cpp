/*
 * Converts GUIDs to and from their braced text and looks up class ids and ProgIDs in the registry.
 * Both lookups build a path below HKEY_CLASSES_ROOT, read its default value as text and translate
 * the registry status into a COM error. CLSIDFromString tries the braced form first and falls back
 * to the ProgID lookup. Output parameters are cleared before the work starts, so a failed lookup
 * leaves a null result behind.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <objbase.h>
#include <zev/Hex.h>

namespace {

constexpr int kGuidChars = 38;

// The braced form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, digits in either case.
std::optional<GUID> ParseGuid(const std::u16string& text) {
  // The length test comes first: front() and back() need a non-empty string, and the loop below
  // indexes without further bounds checks.
  if (text.size() != kGuidChars || text.front() != u'{' || text.back() != u'}')
    return std::nullopt;
  BYTE bytes[16];
  int count = 0;
  for (int i = 1; i < kGuidChars - 1;) {
    // With the braces at 0 and 37, the dashes sit at these four places and the other 32 characters
    // form 16 digit pairs, so bytes is filled exactly.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[static_cast<std::size_t>(i)] != u'-')
        return std::nullopt;
      ++i;
      continue;
    }
    const int high = zev::hex::DigitValue(text[static_cast<std::size_t>(i)]);
    const int low = zev::hex::DigitValue(text[static_cast<std::size_t>(i + 1)]);
    if (high < 0 || low < 0)
      return std::nullopt;
    bytes[count++] = static_cast<BYTE>(high << 4 | low);
    i += 2;
  }
  GUID guid{};
  // The text has the most significant byte first, so shifts give the right number on any host:
  // 0A1B2C3D becomes Data1 = 0x0A1B2C3D. Data4 is a plain byte array and keeps the text's order.
  guid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

// 32 digits, 4 dashes and 2 braces make 38 characters; the array reference makes the compiler
// insist on room for the terminator too. Letters come out in upper case.
void FormatGuid(REFGUID guid, char (&text)[kGuidChars + 1]) {
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

std::u16string FormatGuid(REFGUID guid) {
  char text[kGuidChars + 1];
  FormatGuid(guid, text);
  return std::u16string(text, text + kGuidChars);
}

// The default value of HKEY_CLASSES_ROOT\<path> as text; the registry's status otherwise.
LONG ReadClassesText(const std::u16string& path, std::u16string& text) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS)
    return status;
  DWORD type = REG_NONE;
  DWORD size = 0;
  status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
  // A default value of another type counts as missing, so callers report it like an absent entry.
  if (status == ERROR_SUCCESS && type != REG_SZ)
    status = ERROR_FILE_NOT_FOUND;
  if (status == ERROR_SUCCESS) {
    // One spare zero unit ends the text even if the value was stored without a terminator: 10
    // bytes give a buffer of 6 units. Taking c_str() then drops everything from the first null on.
    std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
    size = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    text.assign(buffer.c_str());
  }
  RegCloseKey(key);
  return status;
}

// Tells a damaged hive from a missing entry, so that callers don't report a registered class as
// unknown.
bool IsUnreadable(LONG status) {
  return status == ERROR_BADDB || status == ERROR_REGISTRY_CORRUPT;
}

// These calls answer with an HRESULT, also when memory runs out.
template <typename Call> HRESULT Guarded(Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

} // namespace

extern "C" {

// The result counts the terminator, so success is 39; a null or too small buffer is left untouched
// and gives 0.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (!lpsz || cchMax < kGuidChars + 1)
    return 0;
  char text[kGuidChars + 1];
  FormatGuid(rguid, text);
  std::copy(text, text + kGuidChars + 1, lpsz);
  return kGuidChars + 1;
}

HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid)
    return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  return Guarded([&] {
    std::u16string text;
    const LONG status = ReadClassesText(std::u16string(lpszProgID) + u"\\CLSID", text);
    if (status == ERROR_NOT_ENOUGH_MEMORY)
      return E_OUTOFMEMORY;
    if (IsUnreadable(status))
      return REGDB_E_READREGDB;
    const auto clsid = status == ERROR_SUCCESS ? ParseGuid(text) : std::nullopt;
    if (!clsid)
      return CO_E_CLASSSTRING;
    *lpclsid = *clsid;
    return S_OK;
  });
}

HRESULT WINAPI ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID)
    return E_INVALIDARG;
  *lplpszProgID = nullptr;
  return Guarded([&] {
    std::u16string text;
    const LONG status = ReadClassesText(u"CLSID\\" + FormatGuid(clsid) + u"\\ProgID", text);
    if (status == ERROR_NOT_ENOUGH_MEMORY)
      return E_OUTOFMEMORY;
    if (IsUnreadable(status))
      return REGDB_E_READREGDB;
    if (status != ERROR_SUCCESS || text.empty())
      return REGDB_E_CLASSNOTREG;
    // The caller owns this block and releases it with CoTaskMemFree.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!copy)
      return E_OUTOFMEMORY;
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    *lplpszProgID = copy;
    return S_OK;
  });
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!pclsid)
    return E_INVALIDARG;
  *pclsid = CLSID_NULL;
  // A null text is no error: it stands for the null class id set above.
  if (!lpsz)
    return S_OK;
  return Guarded([&] {
    if (const auto clsid = ParseGuid(lpsz)) {
      *pclsid = *clsid;
      return S_OK;
    }
    // Like on Windows, a ProgID is accepted too.
    if (*lpsz != u'{') {
      // Lack of memory is passed on as it is; other lookup failures become CO_E_CLASSSTRING below.
      const HRESULT hr = CLSIDFromProgID(lpsz, pclsid);
      if (SUCCEEDED(hr) || hr == E_OUTOFMEMORY)
        return hr;
    }
    return CO_E_CLASSSTRING;
  });
}

} // extern "C"
