// The class factory of one class of an in-process server. It can be shared by several threads;
// references to it do not keep the server loaded, LockServer does.
#pragma once

#include <objbase.h>
#include <zev/ComObject.h>
#include <zev/ComPtr.h>

namespace zev::server {

class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
public:
  // Creates an object, aggregated when `outer` is given, and queries it for riid; destroys it
  // again when the query fails.
  using ObjectCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);
  using ServerLock = void (*)();

  // Throws std::bad_alloc.
  static ComPtr<IClassFactory> Create(ObjectCreator create, ServerLock lock, ServerLock unlock);

  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  static InterfaceTable<ClassFactory> Interfaces();
  // An outer object is accepted only together with IID_IUnknown.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
  ClassFactory(ObjectCreator create, ServerLock lock, ServerLock unlock)
      : ComObject(0), create_(create), lock_(lock), unlock_(unlock) {}
  ~ClassFactory() override = default;

  const ObjectCreator create_;
  const ServerLock lock_;
  const ServerLock unlock_;
};

} // namespace zev::server
