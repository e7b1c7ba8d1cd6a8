#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include <objbase.h>

#include "ClassTable.h"
#include "FileTrust.h"
#include "Unicode.h"

namespace {

using zev::compat::ClassTable;

// State of one thread; model counts only while initialisations is above zero, as the next first
// CoInitializeEx overwrites it.
struct Apartment {
  int initialisations = 0;
  DWORD model = COINIT_APARTMENTTHREADED;
};

thread_local Apartment tApartment;

// What CoFreeUnusedLibraries waits, as Windows does, between a server's DllCanUnloadNow first
// answering S_OK and its unloading.
constexpr std::chrono::minutes kDefaultUnloadDelay{10};

// The InprocServer32 path registered for the class, or the HRESULT that says why there is none.
HRESULT ServerPath(REFCLSID clsid, std::string& path) {
  OLECHAR text[40];
  StringFromGUID2(clsid, text, 40);
  const std::u16string keyPath = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_SUCCESS) {
    char16_t buffer[4096];
    // Registry text need not end in a zero, so one char16_t is kept free for it: 8192 - 2 = 8190
    // bytes at most, which puts the terminator at index 4095, the last element.
    DWORD size = sizeof buffer - sizeof(char16_t);
    DWORD type = REG_NONE;
    status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS && type == REG_SZ) {
      buffer[size / sizeof(char16_t)] = 0;
      path = zev::compat::Utf16ToUtf8(buffer);
    }
  }
  if (status == ERROR_BADDB || status == ERROR_REGISTRY_CORRUPT)
    return REGDB_E_READREGDB;
  if (status == ERROR_NOT_ENOUGH_MEMORY)
    return E_OUTOFMEMORY;
  // Relies on path coming in empty: a missing key or value, a type other than REG_SZ and an empty
  // string all end here.
  if (path.empty())
    return REGDB_E_CLASSNOTREG;
  if (!zev::compat::IsPrivilegedProcess())
    return S_OK;
  // A privileged process loads no library that a non-root user could replace, nor one the loader
  // would search for; a missing one is not looked for, someone could put it there meanwhile.
  if (path.front() != '/')
    return E_ACCESSDENIED;
  struct stat info {};
  // lstat also finds a dangling link, which then fails the trust check instead of being reported
  // as missing.
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT)
    return CO_E_DLLNOTFOUND;
  return zev::compat::OnlyRootCanReplace(path, false) ? S_OK : E_ACCESSDENIED;
}

// Keeps the server that served a class object loaded for as long as the caller still needs it.
class ServerUse {
public:
  ServerUse() = default;
  ServerUse(const ServerUse&) = delete;
  ServerUse& operator=(const ServerUse&) = delete;
  ~ServerUse() {
    if (!path_.empty())
      ClassTable::Instance().ReleaseServer(path_);
  }

  HRESULT Acquire(std::string path, LPFNGETCLASSOBJECT* entry) {
    const HRESULT hr = ClassTable::Instance().AcquireServer(path, entry);
    // An empty path_ means there is nothing to give back, so it is set only on success; otherwise
    // the destructor would lower a count this object never raised.
    if (SUCCEEDED(hr))
      path_ = std::move(path);
    return hr;
  }

private:
  std::string path_;
};

HRESULT GetClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID* ppv, ServerUse& use) {
  if (!ppv)
    return E_INVALIDARG;
  *ppv = nullptr;
  try {
    // A registered object wins whatever dwClsContext says; the context matters only before a
    // server is loaded.
    if (IUnknown* registered = ClassTable::Instance().Find(rclsid)) {
      const HRESULT hr = registered->QueryInterface(riid, ppv);
      registered->Release();
      return hr;
    }
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)))
      return REGDB_E_CLASSNOTREG;
    std::string path;
    HRESULT hr = ServerPath(rclsid, path);
    if (FAILED(hr))
      return hr;
    LPFNGETCLASSOBJECT entry = nullptr;
    hr = use.Acquire(std::move(path), &entry);
    if (FAILED(hr))
      return hr;
    return entry(rclsid, riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

} // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  // The first call fixes the thread's model and returns S_OK. A repeat with the same model returns
  // S_FALSE but still counts, so two calls need two CoUninitialize before the model can change.
  if (tApartment.initialisations > 0) {
    if (tApartment.model != model)
      return RPC_E_CHANGED_MODE;
    ++tApartment.initialisations;
    return S_FALSE;
  }
  tApartment.model = model;
  tApartment.initialisations = 1;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
  return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize() {
  if (tApartment.initialisations > 0)
    --tApartment.initialisations;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  // malloc(0) may return null, which a caller would take for out of memory.
  return std::malloc(cb ? cb : 1);
}

void WINAPI CoTaskMemFree(LPVOID pv) {
  std::free(pv);
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                                     LPDWORD lpdwRegister) {
  if (!pUnk || !lpdwRegister)
    return E_INVALIDARG;
  try {
    *lpdwRegister = ClassTable::Instance().Register(rclsid, pUnk);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister) {
  return ClassTable::Instance().Revoke(dwRegister) ? S_OK : CO_E_OBJNOTREG;
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv) {
  ServerUse use;
  return GetClassObject(rclsid, dwClsContext, riid, ppv, use);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  // The server stays loaded until the new object holds its own lock on it.
  ServerUse use;
  IClassFactory* factory = nullptr;
  HRESULT hr =
      GetClassObject(rclsid, dwClsContext, IID_IClassFactory, reinterpret_cast<void**>(&factory), use);
  if (FAILED(hr))
    return hr;
  if (!factory)
    return E_NOINTERFACE;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  // The library is still held here, because use is destroyed only on return; Release runs code
  // inside it.
  factory->Release();
  return hr;
}

void WINAPI CoFreeUnusedLibraries() {
  CoFreeUnusedLibrariesEx(INFINITE, 0);
}

// The delay applies to every server, whatever its threading model: here an apartment does not keep
// a server's objects on one thread, so a thread may still be returning from an object's release.
void WINAPI CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved) {
  const std::chrono::milliseconds delay =
      dwUnloadDelay == INFINITE ? kDefaultUnloadDelay : std::chrono::milliseconds(dwUnloadDelay);
  ClassTable::Instance().FreeUnused(delay);
}

} // extern "C"
