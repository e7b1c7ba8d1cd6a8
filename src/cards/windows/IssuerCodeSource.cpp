// The shared code on Windows: the HKEY_LOCAL_MACHINE value, which administrators alone may change.
#include "cards/IssuerCodeSource.h"

#include <windows.h>

namespace zev::cards {

namespace {

constexpr const wchar_t* kSettingsKey = L"SOFTWARE\\Sorvent\\Kavio";
constexpr const wchar_t* kValueName = L"GDIssuerWriteProtectionCode";
// Sixteen digits leave room; anything longer is no code.
constexpr DWORD kMaxChars = 64;

} // namespace

std::string IssuerCodeSource::Location() {
  return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Sorvent\\Kavio\\GDIssuerWriteProtectionCode";
}

IssuerCodeSource::Result IssuerCodeSource::Read() {
  Result result;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return result;
  crypto::SecureWString text(kMaxChars + 1, L'\0');
  DWORD type = REG_NONE;
  DWORD size = kMaxChars * sizeof(wchar_t);
  const LSTATUS status =
      RegQueryValueExW(key, kValueName, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
  RegCloseKey(key);
  if (status == ERROR_MORE_DATA) {
    result.state = State::Malformed; // too long to be a code
    return result;
  }
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return result;
  result.state = State::Found;
  result.text.reserve(kMaxChars);
  for (std::size_t i = 0; i < size / sizeof(wchar_t) && text[i] != L'\0'; ++i)
    result.text.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  if (!IsCode(result.text)) {
    result.state = State::Malformed;
    result.text.clear();
  }
  return result;
}

std::string IssuerCodeSource::Explain(State state) {
  if (state == State::Malformed)
    return "The GD issuer write-protection code in " + Location() +
           " is malformed: it must hold 16 hexadecimal digits.";
  return {};
}

} // namespace zev::cards
