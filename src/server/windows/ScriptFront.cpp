/*
 * Lets late-bound callers reach an object by routing each call to one of its interfaces that the
 * type library describes. Create makes the front, then the object, and has Describe collect the
 * usable interfaces, a list that stays fixed afterwards. GetIDsOfNames hands out dispatch IDs and
 * Invoke maps them back, so both share members_, which is guarded by mutex_ and only grows.
 */
#include "server/windows/ScriptFront.h"

#include <new>

#include <zev/zevsecurity.h>

namespace zev::server {

namespace {

// The project interfaces a script may call.
const IID* const kDescribed[] = {&IID_IZEVSecurity4, &IID_IZEVSecurityCardTerminal, &IID_IZEVCardTerminal};

} // namespace

HRESULT ScriptFront::Create(ClassFactory::ObjectCreator create, REFIID riid, void** ppv) {
  ComPtr<ITypeLib> library;
  // Without a registered type library there is nothing to build the dispatch from, so the caller
  // gets the plain object's answer for riid.
  if (FAILED(LoadRegTypeLib(LIBID_KAVIOICC, 1, 0, LOCALE_NEUTRAL, library.Put())))
    return create(nullptr, riid, ppv);
  // The reference count starts at 1, so Attach takes over that reference without adding another.
  ComPtr<ScriptFront> front = ComPtr<ScriptFront>::Attach(new (std::nothrow) ScriptFront());
  if (!front)
    return E_OUTOFMEMORY;
  HRESULT hr = create(static_cast<IDispatch*>(front.Get()), IID_IUnknown, front->object_.PutVoid());
  const bool aggregated = SUCCEEDED(hr);
  if (hr == CLASS_E_NOAGGREGATION)
    hr = create(nullptr, IID_IUnknown, front->object_.PutVoid());
  if (FAILED(hr))
    return hr;
  front->Describe(*library.Get(), aggregated);
  // Nothing to dispatch to: the object alone, which an aggregated one no longer is.
  if (front->described_.empty())
    return create(nullptr, riid, ppv);
  // Adds the caller's reference; the local one goes on return, and if the query fails that
  // destroys the front and its object.
  return front->QueryInterface(riid, ppv);
}

void ScriptFront::Describe(ITypeLib& library, bool aggregated) {
  for (const IID* iid : kDescribed) {
    Described face{};
    if (FAILED(object_->QueryInterface(*iid, face.held.PutVoid())) ||
        FAILED(library.GetTypeInfoOfGuid(*iid, face.info.Put())))
      continue;
    face.face = face.held.Get();
    // An aggregated object's interface counts its references on the front; the front holds the
    // object through object_ and so its interfaces too.
    if (aggregated)
      face.held.Detach()->Release();
    described_.push_back(std::move(face));
  }
}

HRESULT ScriptFront::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IDispatch) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  return object_->QueryInterface(riid, ppv);
}

ULONG ScriptFront::AddRef() {
  return ++references_;
}

ULONG ScriptFront::Release() {
  // Kept in a local because the member is gone after the delete.
  const ULONG left = --references_;
  if (left == 0)
    delete this;
  return left;
}

HRESULT ScriptFront::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo)
    return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT ScriptFront::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (!ppTInfo)
    return E_POINTER;
  *ppTInfo = nullptr;
  if (iTInfo != 0)
    return DISP_E_BADINDEX;
  *ppTInfo = ComPtr<ITypeInfo>(described_.front().info).Detach();
  // The list has at least one element, as Create gives up a front that describes nothing.
  return S_OK;
}

HRESULT ScriptFront::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!rgszNames || !rgDispId || cNames == 0)
    return E_INVALIDARG;
  // The first interface that knows the name wins, in the order of kDescribed.
  for (std::size_t face = 0; face < described_.size(); ++face) {
    std::vector<MEMBERID> ids(cNames);
    if (FAILED(DispGetIDsOfNames(described_[face].info.Get(), rgszNames, cNames, ids.data())))
      continue;
    // The search and the append share one lock, so two threads cannot enter the same member twice.
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    while (n < members_.size() && !(members_[n].face == face && members_[n].id == ids[0]))
      ++n;
    if (n == members_.size())
      members_.push_back({face, ids[0]});
    // IDs start at 1: the first member entered gets 1, the next new one 2, and asking for the
    // first again finds index 0 and returns 1.
    rgDispId[0] = static_cast<DISPID>(n + 1);
    // Named arguments keep the member's own IDs.
    for (UINT i = 1; i < cNames; ++i)
      rgDispId[i] = ids[i];
    return S_OK;
  }
  for (UINT i = 0; i < cNames; ++i)
    rgDispId[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// A failed call comes back as DISP_E_EXCEPTION with the HRESULT, description and source of the
// object's error information in the EXCEPINFO.
HRESULT ScriptFront::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                            VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  Member member{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dispIdMember < 1 || static_cast<std::size_t>(dispIdMember) > members_.size())
      return DISP_E_MEMBERNOTFOUND;
    // Copied under the lock because a later push_back may move the elements; the call itself runs
    // unlocked, so a slow one does not block other threads.
    member = members_[static_cast<std::size_t>(dispIdMember) - 1];
  }
  const Described& face = described_[member.face];
  return DispInvoke(face.face, face.info.Get(), member.id, wFlags, pDispParams, pVarResult, pExcepInfo,
                    puArgErr);
}

} // namespace zev::server
