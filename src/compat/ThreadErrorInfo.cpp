/*
 * Keeps one COM error object per thread and hands it over by reference count: SetErrorInfo stores
 * a counted reference, and GetErrorInfo takes it out again.
 */
#include <new>

#include <oleauto.h>

#include "ErrorInfoObject.h"

namespace {

// The thread's error information; released when the thread ends.
struct ThreadSlot {
  IErrorInfo* info = nullptr;
  ~ThreadSlot() {
    if (info)
      info->Release();
  }
};

thread_local ThreadSlot tSlot;

} // namespace

extern "C" {

HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo)
    return E_INVALIDARG;
  *pperrinfo = new (std::nothrow) zev::compat::ErrorInfoObject();
  return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}

HRESULT WINAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  // The new object is counted before the old one is released, so setting the same object again
  // cannot destroy it.
  if (perrinfo)
    perrinfo->AddRef();
  IErrorInfo* old = tSlot.info;
  tSlot.info = perrinfo;
  if (old)
    old->Release();
  return S_OK;
}

HRESULT WINAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (!pperrinfo)
    return E_INVALIDARG;
  *pperrinfo = tSlot.info;
  // The slot's reference passes to the caller, so no AddRef is needed and a second call returns
  // S_FALSE.
  tSlot.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}

} // extern "C"
