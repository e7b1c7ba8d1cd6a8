// The front a script host sees: IDispatch over the type information of the project interfaces
// the object has (calls go through DispInvoke to the interface that has the name); every other
// interface is the object's own.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <zev/ComPtr.h>

namespace zev::server {

class ScriptFront final : public IDispatch {
public:
  // Hands out the front for riid, or the object itself when the type library describes none of
  // its interfaces.
  static HRESULT Wrap(ComPtr<IUnknown> object, REFIID riid, void** ppv);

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
    ComPtr<IUnknown> face;
    ComPtr<ITypeInfo> info;
  };
  // A dispatch ID handed out: which interface, and the member there.
  struct Member {
    std::size_t face;
    MEMBERID id;
  };

  ScriptFront(ComPtr<IUnknown> object, std::vector<Described> described) noexcept
      : object_(std::move(object)), described_(std::move(described)) {}
  ~ScriptFront() = default;

  ComPtr<IUnknown> object_;
  std::vector<Described> described_;
  std::mutex mutex_;
  // Dispatch ID n is members_[n - 1]: member IDs of different interfaces may be equal.
  std::vector<Member> members_;
  std::atomic<ULONG> references_{1};
};

} // namespace zev::server
