#include "server/ClassFactory.h"

#include <new>

#include "server/HostObject.h"

namespace zev::server {

ComPtr<IClassFactory> ClassFactory::Create(ObjectCreator create, ServerLock& server) {
  return ComPtr<IClassFactory>(new ClassFactory(create, server));
}

InterfaceTable<ClassFactory> ClassFactory::Interfaces() {
  static const InterfaceEntry<ClassFactory> kInterfaces[] = {
      Implements<IClassFactory, ClassFactory>(IID_IClassFactory),
  };
  return kInterfaces;
}

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject)
    return E_POINTER;
  *ppvObject = nullptr;
  // The inner unknown is the one interface an outer object may ask for, since the others would
  // delegate back to it.
  if (pUnkOuter && riid != IID_IUnknown)
    return CLASS_E_NOAGGREGATION;
  try {
    return CreateHostObject(create_, pUnkOuter, riid, ppvObject);
  } catch (const std::bad_alloc&) {
    // An exception must not cross the COM boundary, so running out of memory becomes an HRESULT.
    return E_OUTOFMEMORY;
  }
}

HRESULT ClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    server_.Lock();
  else
    server_.Unlock();
  return S_OK;
}

} // namespace zev::server
