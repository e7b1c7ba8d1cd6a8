// What a host sees after a failed call: the HRESULT and the thread's error information.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "base/Bstr.h"
#include "errors/svCOM.h"

namespace zev::test {

struct HostErrorInfo {
  bool present = false;
  std::u16string source;
  std::u16string description;
};

// Takes the thread's error information, as a host does with GetErrorInfo.
inline HostErrorInfo TakeHostErrorInfo() {
  HostErrorInfo result;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) != S_OK || !info)
    return result;
  result.present = true;
  Bstr source;
  Bstr description;
  info->GetSource(source.Put());
  info->GetDescription(description.Put());
  result.source = source.View();
  result.description = description.View();
  return result;
}

// Runs `body` as the inside of a COM method of the module and returns the method's HRESULT.
template <typename Body> HRESULT CallAsComMethod(Body&& body) {
  SetErrorInfo(0, nullptr);
  try {
    body();
  } catch (...) {
    return ExceptionToHResult(CLSID_ZEVSecurityICC);
  }
  return S_OK;
}

// Registers the module's ProgID for its CLSID the way registration does.
inline void RegisterModuleProgId() {
  OLECHAR clsid[40];
  StringFromGUID2(CLSID_ZEVSecurityICC, clsid, 40);
  const std::u16string path = u"CLSID\\" + std::u16string(clsid) + u"\\ProgID";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string progId = u"Sorvent.ZEVSecurityICC.1";
  EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId.c_str()),
                           static_cast<DWORD>((progId.size() + 1) * sizeof(OLECHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The system's text for a code, as FormatMessage gives it.
inline std::u16string SystemText(HRESULT code) {
  LPWSTR text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0,
      nullptr);
  std::u16string result = text ? std::u16string(text, length) : std::u16string();
  LocalFree(text);
  return result;
}

} // namespace zev::test
