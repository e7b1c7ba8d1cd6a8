/*
 * Holds the fields of one COM error record, written by the Set methods and read back by the Get
 * methods. The three texts go through Store and Copy, which do the locking and turn memory failure
 * into an HRESULT. The object lives by its reference count and deletes itself at zero.
 */
#include "ErrorInfoObject.h"

#include <new>

namespace zev::compat {

HRESULT ErrorInfoObject::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject)
    return E_POINTER;
  // Both bases derive from IUnknown, so IUnknown must come from the same one each time: COM
  // compares these pointers to tell whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
    *ppvObject = static_cast<IErrorInfo*>(this);
  } else if (riid == IID_ICreateErrorInfo) {
    *ppvObject = static_cast<ICreateErrorInfo*>(this);
  } else {
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG ErrorInfoObject::AddRef() {
  return ++references_;
}

ULONG ErrorInfoObject::Release() {
  // Kept in a local because no member may be read after the delete.
  const ULONG left = --references_;
  if (left == 0)
    delete this;
  return left;
}

HRESULT ErrorInfoObject::SetGUID(REFGUID rguid) {
  std::lock_guard lock(mutex_);
  guid_ = rguid;
  return S_OK;
}

HRESULT ErrorInfoObject::Store(std::u16string& field, LPOLESTR text) {
  try {
    std::lock_guard lock(mutex_);
    // A null text clears the field. The new string is complete before it is moved in, so running
    // out of memory leaves the old text.
    field = text ? std::u16string(text) : std::u16string();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ErrorInfoObject::Copy(const std::u16string& field, BSTR* out) {
  if (!out)
    return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  *out = nullptr;
  // An unset text is reported as S_OK with a null BSTR; otherwise the caller owns the copy and
  // frees it with SysFreeString.
  if (field.empty())
    return S_OK;
  *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ErrorInfoObject::SetSource(LPOLESTR szSource) {
  return Store(source_, szSource);
}
HRESULT ErrorInfoObject::SetDescription(LPOLESTR szDescription) {
  return Store(description_, szDescription);
}
HRESULT ErrorInfoObject::SetHelpFile(LPOLESTR szHelpFile) {
  return Store(helpFile_, szHelpFile);
}

HRESULT ErrorInfoObject::SetHelpContext(DWORD dwHelpContext) {
  std::lock_guard lock(mutex_);
  helpContext_ = dwHelpContext;
  return S_OK;
}

HRESULT ErrorInfoObject::GetGUID(GUID* pGUID) {
  if (!pGUID)
    return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  *pGUID = guid_;
  return S_OK;
}

HRESULT ErrorInfoObject::GetSource(BSTR* pBstrSource) {
  // Only a reference is passed here; the text itself is read under the lock in Copy.
  return Copy(source_, pBstrSource);
}
HRESULT ErrorInfoObject::GetDescription(BSTR* pBstrDescription) {
  return Copy(description_, pBstrDescription);
}
HRESULT ErrorInfoObject::GetHelpFile(BSTR* pBstrHelpFile) {
  return Copy(helpFile_, pBstrHelpFile);
}

HRESULT ErrorInfoObject::GetHelpContext(DWORD* pdwHelpContext) {
  if (!pdwHelpContext)
    return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  *pdwHelpContext = helpContext_;
  return S_OK;
}

} // namespace zev::compat
