// A sibling component as an in-process server of one class (the banking component, the simulated
// terminal): its lock, its class table entry and its registration under the path of the library
// that holds it. The library's exports call these.
#pragma once

#include <objbase.h>
#include <zev/ServerLock.h>

#include "server/ClassRegistration.h"
#include "server/ClassTableEntry.h"

namespace zev::server {

class SiblingServer {
public:
  // `anchor`: the address of code of the server's own library (not of a static library another
  // library may carry as well), which tells registration the library's path.
  SiblingServer(ClassRegistration registration, const OLECHAR* description,
                ClassFactory::ObjectCreator create, const void* anchor);
  SiblingServer(const SiblingServer&) = delete;
  SiblingServer& operator=(const SiblingServer&) = delete;

  // One per living object of the server and per IClassFactory::LockServer(TRUE).
  ServerLock& Lock() noexcept { return lock_; }
  HRESULT CanUnloadNow() const noexcept { return lock_.CanUnloadNow(); }
  // The class object of the class, asked for riid; CLASS_E_CLASSNOTAVAILABLE for any other CLSID.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
  // HKEY_CLASSES_ROOT: the ProgID with its CLSID, and the CLSID with ProgID, InprocServer32 (the
  // library's full path) and the threading model. SELFREG_E_CLASS when that fails.
  HRESULT Register();
  // Removes those keys; a missing key is no error. SELFREG_E_CLASS when that fails.
  HRESULT Unregister();

private:
  // Before entry_, which refers to it.
  ServerLock lock_;
  ClassTableEntry entry_;
  const OLECHAR* const description_;
  const void* const anchor_;
};

} // namespace zev::server
