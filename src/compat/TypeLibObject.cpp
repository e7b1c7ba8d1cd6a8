/*
 * Gives a parsed type library its COM identity and lifetime: the object starts with one reference,
 * and the last Release deletes it.
 */
#include "TypeLibObject.h"

namespace zev::compat {

HRESULT TypeLibObject::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject)
    return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ITypeLib || riid == kIid) {
    *ppvObject = static_cast<ITypeLib*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG TypeLibObject::AddRef() {
  return ++references_;
}

ULONG TypeLibObject::Release() {
  // Kept in a local because the members are gone after the delete.
  const ULONG remaining = --references_;
  if (remaining == 0)
    delete this;
  return remaining;
}

UINT TypeLibObject::GetTypeInfoCount() {
  return static_cast<UINT>(file_.types.size());
}

} // namespace zev::compat
