/*
 * Implements class lookup, object creation and registry entries for a library with one COM class.
 * GetClassObject hands out the server object itself as the class factory, and CreateInstance then
 * calls the library's create_ function. Register and Unregister write and remove the ProgID and
 * CLSID trees, both built from the same clsid_ and progId_.
 */
#include "siblings/common/InprocServer.h"

#include <string>

#include <windows.h>
#include <zevcompat/resources.h>

namespace zev::siblings {

namespace {

std::u16string GuidText(const GUID& guid) {
  OLECHAR buffer[40] = {};
  // A GUID in braces takes 38 characters and a terminator, so 40 are enough.
  StringFromGUID2(guid, buffer, 40);
  return buffer;
}

LSTATUS SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // A null name sets the key's default value. The byte count includes the terminator: "Apartment"
  // is stored as (9 + 1) * 2 = 20 bytes.
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status;
}

std::u16string LibraryPath(const void* address) {
  OLECHAR path[4096] = {};
  DWORD n = GetModuleFileNameW(ZevModuleFromAddress(address), path, 4096);
  // A full buffer means a truncated path, which is refused like a failed call.
  return n > 0 && n < 4096 ? std::u16string(path, n) : std::u16string();
}

}  // namespace

HRESULT InprocServer::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != clsid_) return CLASS_E_CLASSNOTAVAILABLE;
  return QueryInterface(riid, ppv);
}

HRESULT InprocServer::Register() const {
  std::u16string library = LibraryPath(moduleAddress_);
  if (library.empty()) return SELFREG_E_CLASS;
  std::u16string clsid = GuidText(clsid_);
  std::u16string clsidKey = u"CLSID\\" + clsid;
  const std::u16string progId(progId_);
  // The entries are written in this order, and all six are tried even if one fails. A failure
  // therefore leaves the others in place, and Unregister removes them.
  LSTATUS results[] = {
      SetText(HKEY_CLASSES_ROOT, progId, nullptr, description_),
      SetText(HKEY_CLASSES_ROOT, progId + u"\\CLSID", nullptr, clsid),
      SetText(HKEY_CLASSES_ROOT, clsidKey, nullptr, description_),
      SetText(HKEY_CLASSES_ROOT, clsidKey + u"\\ProgID", nullptr, progId),
      SetText(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", nullptr, library),
      SetText(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"),
  };
  for (LSTATUS status : results)
    if (status != ERROR_SUCCESS) return SELFREG_E_CLASS;
  return S_OK;
}

HRESULT InprocServer::Unregister() const {
  std::u16string clsidKey = u"CLSID\\" + GuidText(clsid_);
  LSTATUS a = RegDeleteTreeW(HKEY_CLASSES_ROOT, progId_);
  LSTATUS b = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey.c_str());
  // A tree that is already absent counts as removed, so repeating Unregister succeeds. Both
  // deletions have run before either result is judged.
  auto gone = [](LSTATUS s) { return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND; };
  return gone(a) && gone(b) ? S_OK : SELFREG_E_CLASS;
}

HRESULT InprocServer::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppvObject = static_cast<IClassFactory*>(this);
    // No AddRef is needed here, because the reference counts of this object are constants.
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

HRESULT InprocServer::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  try {
    return create_(riid, ppvObject);
  } catch (...) {
    // Exceptions from create_ stop here, since a COM caller cannot handle them.
    return E_OUTOFMEMORY;
  }
}

HRESULT InprocServer::LockServer(BOOL fLock) {
  // These calls share the counter with living objects, so each TRUE needs a matching FALSE before
  // CanUnloadNow can answer S_OK.
  if (fLock)
    Lock();
  else
    Unlock();
  return S_OK;
}

}  // namespace zev::siblings
