#include "server/ServerModule.h"

#include <string>

#include <windows.h>

#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "base/OleString.h"
#include "errors/Messages.h"
#include "module/CZEVSecurityICC.h"
#include "module/ModuleLock.h"

namespace zev::server {

namespace {

constexpr ClassRegistration kSecurityRegistration = {CLSID_ZEVSecurityICC, OLESTR("Sorvent.ZEVSecurityICC.1"),
                                                     OLESTR("Sorvent.ZEVSecurityICC"), OLESTR("Apartment")};
constexpr int kDescriptionLength = 256;

OleString::size_type LastSeparator(const OleString& path) {
  return path.find_last_of(OLESTR("\\/:"));
}

// The same path with its extension replaced by ".tlb" (added when the file name has none).
OleString TypeLibraryFile(const OleString& modulePath) {
  const auto separator = LastSeparator(modulePath);
  const auto dot = modulePath.find_last_of(OLESTR('.'));
  // A dot counts only after the last separator: in "C:\a.b\mod" the dot is at 4 and the separator
  // at 6, so ".tlb" is appended and nothing is cut.
  const bool hasExtension = dot != OleString::npos && (separator == OleString::npos || dot > separator);
  return (hasExtension ? modulePath.substr(0, dot) : modulePath) + OLESTR(".tlb");
}

} // namespace

ServerModule& ServerModule::Instance() {
  // Built on first use, so a call during library loading does not depend on the order of static
  // initialisers.
  static ServerModule module;
  return module;
}

ServerModule::ServerModule()
    : security_(kSecurityRegistration, &CZEVSecurityICC::CreateInstance, zev::ModuleLock()) {}

void ServerModule::Attach(HMODULE module) {
  module_ = module;
}

void ServerModule::Detach() {
  security_.ReleaseClassObject();
}

HRESULT ServerModule::CanUnloadNow() const {
  return zev::ModuleLock().CanUnloadNow();
}

HRESULT ServerModule::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return security_.GetClassObject(rclsid, riid, ppv);
}

HRESULT ServerModule::RegisterServer() {
  OLECHAR path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module_, path, MAX_PATH);
  if (length == 0)
    return HRESULT_FROM_WIN32(GetLastError());
  // A result that fills the buffer means the path was truncated, and a cut path must not reach the
  // registry.
  if (length >= MAX_PATH)
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  const OleString modulePath(path, length);

  // Zeroed, so the description is empty if the text cannot be loaded.
  OLECHAR description[kDescriptionLength] = {};
  LoadStringW(module_, zev::msg::kClassDescription, description, kDescriptionLength);
  const HRESULT hr = security_.Registration().Register(description, modulePath);
  if (FAILED(hr))
    return hr;
  return RegisterTypeLibrary(modulePath);
}

HRESULT ServerModule::UnregisterServer() {
  security_.Registration().Unregister();
  return S_OK;
}

HRESULT ServerModule::RegisterTypeLibrary(const OleString& modulePath) {
  ComPtr<ITypeLib> library;
  // REGKIND_NONE loads without registering, which is left to RegisterTypeLib below. The module's
  // own resource is tried first, then the .tlb file beside it.
  HRESULT hr = LoadTypeLibEx(modulePath.c_str(), REGKIND_NONE, library.Put());
  if (FAILED(hr))
    hr = LoadTypeLibEx(TypeLibraryFile(modulePath).c_str(), REGKIND_NONE, library.Put());
  if (FAILED(hr))
    return hr;
  const auto separator = LastSeparator(modulePath);
  // RegisterTypeLib takes non-const strings.
  OleString path = modulePath;
  // The module's directory without the trailing separator: "C:\app\mod.dll" gives "C:\app".
  OleString helpDir = separator == OleString::npos ? OleString() : modulePath.substr(0, separator);
  return RegisterTypeLib(library.Get(), path.data(), helpDir.data());
}

} // namespace zev::server
