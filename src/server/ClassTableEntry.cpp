#include "server/ClassTableEntry.h"

#include <new>

namespace zev::server {

HRESULT ClassTableEntry::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (rclsid != registration_.clsid)
    return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = factory_.load(std::memory_order_acquire);
  if (!factory) {
    std::lock_guard lock(mutex_);
    factory = factory_.load(std::memory_order_relaxed);
    if (!factory) {
      try {
        factory = ClassFactory::Create(create_, server_).Detach();
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      factory_.store(factory, std::memory_order_release);
    }
  }
  return factory->QueryInterface(riid, ppv);
}

void ClassTableEntry::ReleaseClassObject() {
  // The exchange hands the cached reference to one caller only, so a repeated call releases
  // nothing.
  if (IClassFactory* factory = factory_.exchange(nullptr, std::memory_order_acq_rel))
    factory->Release();
}

} // namespace zev::server
