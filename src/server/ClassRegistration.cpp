#include "server/ClassRegistration.h"

#include <iterator>
#include <vector>

#include <objbase.h>

namespace zev::server {

namespace {

struct Entry {
  std::u16string key;
  const char16_t* name;
  std::u16string value;
};

LSTATUS SetText(const Entry& entry) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, entry.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return status;
  status = RegSetValueExW(key, entry.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.value.c_str()),
                          static_cast<DWORD>((entry.value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status;
}

std::u16string ClsidKey(REFCLSID clsid) {
  OLECHAR text[40] = {};
  StringFromGUID2(clsid, text, static_cast<int>(std::size(text)));
  return u"CLSID\\" + std::u16string(text);
}

} // namespace

HRESULT ClassRegistration::Register(const std::u16string& description,
                                    const std::u16string& modulePath) const {
  const std::u16string clsidKey = ClsidKey(clsid);
  const std::u16string clsidText = clsidKey.substr(6);
  const std::u16string progIdKey = progId;
  std::vector<Entry> entries = {{progIdKey, nullptr, description},
                                {progIdKey + u"\\CLSID", nullptr, clsidText}};
  if (versionIndependentProgId) {
    const std::u16string key = versionIndependentProgId;
    entries.push_back({key, nullptr, description});
    entries.push_back({key + u"\\CLSID", nullptr, clsidText});
  }
  entries.push_back({clsidKey, nullptr, description});
  entries.push_back({clsidKey + u"\\ProgID", nullptr, progIdKey});
  if (versionIndependentProgId)
    entries.push_back({clsidKey + u"\\VersionIndependentProgID", nullptr, versionIndependentProgId});
  entries.push_back({clsidKey + u"\\InprocServer32", nullptr, modulePath});
  entries.push_back({clsidKey + u"\\InprocServer32", u"ThreadingModel", threadingModel});

  for (const Entry& entry : entries) {
    const LSTATUS status = SetText(entry);
    if (status != ERROR_SUCCESS)
      return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  return S_OK;
}

HRESULT ClassRegistration::Unregister() const {
  HRESULT result = S_OK;
  const std::u16string clsidKey = ClsidKey(clsid);
  for (const char16_t* key : {progId, versionIndependentProgId, clsidKey.c_str()}) {
    if (!key)
      continue;
    const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(result))
      result = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  return result;
}

} // namespace zev::server
