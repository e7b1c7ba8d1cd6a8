/*
 * Makes the simulated terminal available as an in-process COM server: it writes and removes the
 * registry entries, hands out the class factory and tells COM when the library may be unloaded.
 * The exported Dll functions at the end only forward to the functions in the namespace. The lock
 * count is the one piece of shared state, and it is atomic because clients may change it from
 * several threads.
 */
#include "sim/SimulatedTerminalServer.h"

#include <atomic>
#include <string>

#include <windows.h>
#include <zevcompat/resources.h>
#include <zev/zevterminal.h>

#include "sim/SimulatedTerminalFactory.h"

namespace zev::sim {

namespace {

constexpr const char16_t* kProgId = u"Sorvent.ZEVSimTerminal.1";
constexpr const char16_t* kDescription = u"ZEVSim Terminal";

std::atomic<long> locks{0};

std::u16string ClsidText() {
  // A GUID in braces takes 38 characters plus the terminator, so 40 are enough.
  OLECHAR buffer[40] = {};
  StringFromGUID2(CLSID_ZEVSimTerminal, buffer, 40);
  return buffer;
}

LSTATUS SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  // Opens the key if it exists and creates it, with missing parents, if not. A null name sets the
  // key's default value.
  LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                   &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The size is in bytes and has to count the terminating null as well.
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status;
}

std::u16string ThisLibraryPath() {
  OLECHAR path[4096] = {};
  // The function's own address identifies the module that contains this code, which need not be
  // the program's executable.
  DWORD n = GetModuleFileNameW(ZevModuleFromAddress(reinterpret_cast<const void*>(&ThisLibraryPath)), path, 4096);
  // A result equal to the buffer size means the path was cut off; it counts as failure, like 0.
  return n > 0 && n < 4096 ? std::u16string(path, n) : std::u16string();
}

}  // namespace

void LockServer() noexcept { ++locks; }
void UnlockServer() noexcept { --locks; }
long ServerLockCount() noexcept { return locks.load(); }

HRESULT RegisterSimulatedTerminal() {
  std::u16string library = ThisLibraryPath();
  if (library.empty()) return SELFREG_E_CLASS;
  std::u16string clsidKey = u"CLSID\\" + ClsidText();
  const std::u16string progId(kProgId);
  // All six values are attempted before a status is examined. After a failure, those already
  // written stay in the registry.
  LSTATUS results[] = {
      SetText(HKEY_CLASSES_ROOT, progId, nullptr, kDescription),
      SetText(HKEY_CLASSES_ROOT, progId + u"\\CLSID", nullptr, ClsidText()),
      SetText(HKEY_CLASSES_ROOT, clsidKey, nullptr, kDescription),
      SetText(HKEY_CLASSES_ROOT, clsidKey + u"\\ProgID", nullptr, progId),
      SetText(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", nullptr, library),
      SetText(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"),
  };
  for (LSTATUS status : results)
    if (status != ERROR_SUCCESS) return SELFREG_E_CLASS;
  return S_OK;
}

HRESULT UnregisterSimulatedTerminal() {
  std::u16string clsidKey = u"CLSID\\" + ClsidText();
  LSTATUS a = RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
  LSTATUS b = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey.c_str());
  // A missing key counts as removed, so unregistering twice succeeds. Both trees are attempted
  // even if the first deletion fails.
  auto gone = [](LSTATUS s) { return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND; };
  return gone(a) && gone(b) ? S_OK : SELFREG_E_CLASS;
}

HRESULT GetSimulatedTerminalClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_ZEVSimTerminal) return CLASS_E_CLASSNOTAVAILABLE;
  // An interface the factory lacks is refused here with E_NOINTERFACE.
  return SimulatedTerminalFactory::Instance().QueryInterface(riid, ppv);
}

}  // namespace zev::sim

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return zev::sim::GetSimulatedTerminalClassObject(rclsid, riid, ppv);
}

// S_FALSE keeps the library loaded while locks are held.
STDAPI DllCanUnloadNow() { return zev::sim::ServerLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() { return zev::sim::RegisterSimulatedTerminal(); }

STDAPI DllUnregisterServer() { return zev::sim::UnregisterSimulatedTerminal(); }
