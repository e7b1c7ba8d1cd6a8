// A security module object as a host holds it, with a scripted terminal handed in, a temporary
// registry in which the class's ProgID is registered, and the Orlanet login road scripted.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <objbase.h>
#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "crypto/HexCodec.h"
#include "module/CZEVSecurityICC.h"
#include "support/ExpectedErrors.h"
#include "support/OrlanetImages.h"
#include "support/ScriptedTerminal.h"
#include "support/TempRegistryRoot.h"

namespace zev::test {

// What the host sees of a call: its HRESULT and the thread's error information afterwards.
struct HostResult {
  HRESULT hr = S_OK;
  // Set whenever an error object was there, so a call that failed without one can be told from one
  // whose texts are empty.
  bool hasErrorInfo = false;
  std::u16string description;
  std::u16string source;
};

// The call under test runs while the argument is evaluated, so GetErrorInfo reads what that call
// left behind. Reading also clears the thread's error information: a second Observe without a new
// failing call finds none.
inline HostResult Observe(HRESULT hr) {
  HostResult result;
  result.hr = hr;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) == S_OK && info) {
    result.hasErrorInfo = true;
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text)) && text)
      result.description.assign(text, SysStringLen(text));
    SysFreeString(text);
    // The freed pointer is cleared so that a GetSource that fails without writing to it does not
    // lead to a second free of the same string.
    text = nullptr;
    if (SUCCEEDED(info->GetSource(&text)) && text)
      result.source.assign(text, SysStringLen(text));
    SysFreeString(text);
  }
  return result;
}

// Takes ownership of the BSTR, frees it and clears the caller's variable. Null and empty both come
// back as an empty string, so a caller who must tell them apart has to look at the pointer first.
inline std::u16string Take(BSTR& text) {
  std::u16string result = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  text = nullptr;
  return result;
}

// Writes the key's default value, creating the key if needed. The function returns void because
// ASSERT_EQ needs that; a failed assertion leaves only this function, not its caller.
inline void WriteClassesValue(const std::u16string& keyPath, const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // REG_SZ data is counted in bytes with the terminating null: a value of two characters is
  // written as (2 + 1) * 2 = 6 bytes.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}

// The braced text form has 38 characters, 39 with the null, so the buffer of 40 holds it.
inline std::u16string GuidText(REFGUID guid) {
  OLECHAR text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

inline constexpr const char16_t* kProgId = u"Sorvent.ZEVSecurityICC.1";
inline constexpr const char* kCid = "0000555345523100";

class SecurityModuleTest : public testing::Test {
protected:
  // COM is initialised before the object is created, and the terminal is handed in last, through a
  // second interface of the same object. A failed assertion here makes googletest skip the test
  // body, while TearDown still runs.
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WriteClassesValue(u"CLSID\\" + GuidText(CLSID_ZEVSecurityICC) + u"\\ProgID", kProgId);
    ASSERT_EQ(CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid()), S_OK);
    ASSERT_EQ(security.As(IID_IZEVSecurityCardTerminal, cardTerminal), S_OK);
    ASSERT_EQ(cardTerminal->put_CardTerminal(terminal.Get()), S_OK);
  }

  // Both interface pointers are released before CoUninitialize; left to the member destructors
  // they would be released after it.
  void TearDown() override {
    cardTerminal.Reset();
    security.Reset();
    CoUninitialize();
  }

  // The Orlanet road up to the selected contact: SELECT, master file and identification, VERIFY,
  // key information, application, both certificates, READ RECORD of `contactIndex`.
  void ExpectOrlanetLogin(const std::string& verify = "0020001008241234FFFFFFFFFF",
                          const orlanet::Bytes& record = orlanet::Record(), int contactIndex = 1,
                          std::uint8_t info129 = 0x08) {
    // The default VERIFY carries 1234, the default PIN of Login, so a test that logs in with
    // another PIN has to pass the matching command. The commands are scripted in the order the
    // login sends them.
    terminal->Expect("00A4040C09D27600006748420100", "")
        .Expect("00A4000C023F00", "")
        .Expect("00A4000C022F02", "")
        .Expect("00B000000C", "0123456789ABCDEF01234567")
        .Expect(verify, "");
    ExpectKeysAndCertificates(info129);
    // The index is pasted in as one decimal digit: 1 gives 00B2019400, while 10 would give a
    // command with an odd number of digits.
    terminal->Expect("00B20" + std::to_string(contactIndex) + "9400", crypto::BytesToHex(record));
  }

  void ExpectKeysAndCertificates(std::uint8_t info129 = 0x08) {
    terminal->Expect("00B0910000", orlanet::KeyInformation(33, info129))
        .Expect(orlanet::kSelectApplication, "")
        .Expect("00A4000C02C001", "")
        .Expect("00B0000004", "FFFFFFFF")
        .Expect("00A4000C02C301", "")
        .Expect("00B0000004", "FFFFFFFF");
  }

  // A null argument is passed on as a null BSTR, whereas u"" becomes an allocated empty one. The
  // HRESULT is returned without reading the error information, so Observe(Login(...)) still finds
  // it.
  HRESULT Login(const char16_t* pin = u"1234", const char16_t* mediaId = u"1") {
    BSTR id = mediaId ? SysAllocString(mediaId) : nullptr;
    BSTR passphrase = pin ? SysAllocString(pin) : nullptr;
    HRESULT hr = security->Authenticate(id, passphrase);
    SysFreeString(id);
    SysFreeString(passphrase);
    return hr;
  }

  // get_Parameter as text; `present` tells a null result from an empty one.
  HostResult Parameter(const char16_t* name, std::u16string& value, bool* present = nullptr) {
    BSTR n = name ? SysAllocString(name) : nullptr;
    BSTR out = nullptr;
    HostResult result = Observe(security->get_Parameter(n, &out));
    SysFreeString(n);
    // Has to come before Take, which sets the pointer to null.
    if (present)
      *present = out != nullptr;
    value = Take(out);
    return result;
  }

  HostResult PutParameter(const char16_t* name, const char16_t* value) {
    BSTR n = name ? SysAllocString(name) : nullptr;
    BSTR v = value ? SysAllocString(value) : nullptr;
    HostResult result = Observe(security->put_Parameter(n, v));
    SysFreeString(n);
    SysFreeString(v);
    return result;
  }

  // Declared first, so it is constructed before the object and the terminal and destroyed after
  // them.
  TempRegistryRoot registry;
  ComPtr<ScriptedTerminal> terminal = ScriptedTerminal::Create();
  ComPtr<IZEVSecurity4> security;
  ComPtr<IZEVSecurityCardTerminal> cardTerminal;
};

} // namespace zev::test
