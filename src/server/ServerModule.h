// The security module as an in-process server: its class table (one class, ZEVSecurityICC), the
// module handle, and what the four exported entry points do.
#pragma once

#include <string>

#include <windows.h>

#include "base/OleString.h"
#include "server/ClassTableEntry.h"

namespace zev::server {

class ServerModule {
public:
  static ServerModule& Instance();

  // Process attach and detach. Detach releases the cached class factory.
  void Attach(HMODULE module);
  void Detach();

  // S_OK when no object lives and no LockServer(TRUE) is outstanding, else S_FALSE.
  HRESULT CanUnloadNow() const;
  // The class factory of a class in the table; CLASS_E_CLASSNOTAVAILABLE for any other CLSID.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
  // Writes the class entries, then registers the type library; the first failure ends it.
  // 0x8007007A, before anything is written, when the module's path does not fit MAX_PATH.
  HRESULT RegisterServer();
  // Removes the class entries and leaves the type library registered; always S_OK.
  HRESULT UnregisterServer();

private:
  ServerModule();

  HRESULT RegisterTypeLibrary(const OleString& modulePath);

  HMODULE module_ = nullptr;
  ClassTableEntry security_;
};

} // namespace zev::server
