/*
 * Writes and deletes a class's registry entries. Register first collects the entries in a list and
 * then writes them in order through SetText, while Unregister deletes whole key trees; both derive
 * the CLSID's key from ClsidKey.
 */
#include "server/ClassRegistration.h"

#include <iterator>
#include <vector>

#include <objbase.h>

#include "base/OleString.h"

namespace zev::server {

namespace {

struct Entry {
  OleString key;
  // Null names the key's default value. The pointer is not owned, so the text must outlive the
  // entry.
  const OLECHAR* name;
  OleString value;
};

LSTATUS SetText(const Entry& entry) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, entry.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return status;
  status = RegSetValueExW(key, entry.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.value.c_str()),
                          static_cast<DWORD>((entry.value.size() + 1) * sizeof(OLECHAR)));
  RegCloseKey(key);
  return status;
}

OleString ClsidKey(REFCLSID clsid) {
  // The braced form takes 38 characters and a terminator, so 40 is enough.
  OLECHAR text[40] = {};
  StringFromGUID2(clsid, text, static_cast<int>(std::size(text)));
  return OLESTR("CLSID\\") + OleString(text);
}

} // namespace

HRESULT ClassRegistration::Register(const OleString& description, const OleString& modulePath) const {
  const OleString clsidKey = ClsidKey(clsid);
  // Cuts off the 6 characters of "CLSID\" and leaves the braced CLSID.
  const OleString clsidText = clsidKey.substr(6);
  const OleString progIdKey = progId;
  std::vector<Entry> entries = {{progIdKey, nullptr, description},
                                {progIdKey + OLESTR("\\CLSID"), nullptr, clsidText}};
  if (versionIndependentProgId) {
    const OleString key = versionIndependentProgId;
    entries.push_back({key, nullptr, description});
    entries.push_back({key + OLESTR("\\CLSID"), nullptr, clsidText});
  }
  entries.push_back({clsidKey, nullptr, description});
  entries.push_back({clsidKey + OLESTR("\\ProgID"), nullptr, progIdKey});
  if (versionIndependentProgId)
    entries.push_back({clsidKey + OLESTR("\\VersionIndependentProgID"), nullptr, versionIndependentProgId});
  entries.push_back({clsidKey + OLESTR("\\InprocServer32"), nullptr, modulePath});
  entries.push_back({clsidKey + OLESTR("\\InprocServer32"), OLESTR("ThreadingModel"), threadingModel});

  // Entries written before a failure stay in the registry; nothing is rolled back.
  for (const Entry& entry : entries) {
    const LSTATUS status = SetText(entry);
    if (status != ERROR_SUCCESS)
      return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  return S_OK;
}

HRESULT ClassRegistration::Unregister() const {
  HRESULT result = S_OK;
  const OleString clsidKey = ClsidKey(clsid);
  for (const OLECHAR* key : {progId, versionIndependentProgId, clsidKey.c_str()}) {
    if (!key)
      continue;
    const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
    // Only the first real failure is kept, and the loop goes on so that one stuck key does not
    // leave the others behind.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(result))
      result = HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  }
  return result;
}

} // namespace zev::server
