// The front a script host sees: IDispatch over the type information of the project interfaces
// the object has (calls go through DispInvoke to the interface that has the name); every other
// interface is the object's own. The front is the object's outer unknown, so the object and its
// front are one COM identity: every interface answers IUnknown with the front's and reaches its
// IDispatch. An object that refuses aggregation is wrapped instead.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <zev/ComPtr.h>

#include "server/ClassFactory.h"

namespace zev::server {

class ScriptFront final : public IDispatch {
public:
  // Makes the object with create and hands out its front for riid, or the object itself when the
  // type library describes none of its interfaces.
  static HRESULT Create(ClassFactory::ObjectCreator create, REFIID riid, void** ppv);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                   UINT* puArgErr) override;

private:
  struct Described {
    // Not counted when the object is aggregated: its references would be the front's own.
    IUnknown* face;
    ComPtr<IUnknown> held;
    ComPtr<ITypeInfo> info;
  };
  // A dispatch ID handed out: which interface, and the member there.
  struct Member {
    std::size_t face;
    MEMBERID id;
  };

  ScriptFront() noexcept = default;
  ~ScriptFront() = default;

  // The interfaces of object_ that the type library describes.
  void Describe(ITypeLib& library, bool aggregated);

  // The aggregated object's own (non-delegating) IUnknown, or the wrapped object.
  ComPtr<IUnknown> object_;
  std::vector<Described> described_;
  std::mutex mutex_;
  // Dispatch ID n is members_[n - 1]: member IDs of different interfaces may be equal.
  std::vector<Member> members_;
  std::atomic<ULONG> references_{1};
};

} // namespace zev::server
