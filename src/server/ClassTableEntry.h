// One class of an in-process server: its registration, how its objects are made and, once asked
// for, its class factory, which every later request shares.
#pragma once

#include <atomic>
#include <mutex>

#include <objbase.h>

#include "server/ClassFactory.h"
#include "server/ClassRegistration.h"

namespace zev::server {

class ClassTableEntry {
public:
  ClassTableEntry(ClassRegistration registration, ClassFactory::ObjectCreator create, ServerLock& server)
      : registration_(registration), create_(create), server_(server) {}
  ClassTableEntry(const ClassTableEntry&) = delete;
  ClassTableEntry& operator=(const ClassTableEntry&) = delete;
  ~ClassTableEntry() { ReleaseClassObject(); }

  const ClassRegistration& Registration() const { return registration_; }

  // The cached class factory queried for riid; the first request creates it. Safe from any
  // thread: the factory is made under this entry's lock, after testing the cache again there.
  // CLASS_E_CLASSNOTAVAILABLE (with *ppv null) when rclsid is not this entry's class.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
  // Drops the cached factory (when the server is unloaded).
  void ReleaseClassObject();

private:
  const ClassRegistration registration_;
  const ClassFactory::ObjectCreator create_;
  ServerLock& server_;
  std::mutex mutex_;
  // Holds one reference while set.
  std::atomic<IClassFactory*> factory_{nullptr};
};

} // namespace zev::server
