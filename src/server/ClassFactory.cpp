#include "server/ClassFactory.h"

#include <new>

#include "server/HostObject.h"

namespace zev::server {

ComPtr<IClassFactory> ClassFactory::Create(ObjectCreator create, ServerLock lock, ServerLock unlock) {
  return ComPtr<IClassFactory>(new ClassFactory(create, lock, unlock));
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject)
    return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppvObject = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() {
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG ClassFactory::Release() {
  const ULONG remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0)
    delete this;
  return remaining;
}

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject)
    return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter && riid != IID_IUnknown)
    return CLASS_E_NOAGGREGATION;
  try {
    return CreateHostObject(create_, pUnkOuter, riid, ppvObject);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    lock_();
  else
    unlock_();
  return S_OK;
}

} // namespace zev::server
