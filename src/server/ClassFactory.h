// The class factory of one class of an in-process server. It can be shared by several threads;
// references to it do not keep the server loaded, LockServer does.
#pragma once

#include <objbase.h>
#include <zev/ComObject.h>
#include <zev/ComPtr.h>
#include <zev/ServerLock.h>

namespace zev::server {

class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
public:
  // Creates an object, aggregated when `outer` is given, and queries it for riid; destroys it
  // again when the query fails.
  using ObjectCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

  // Throws std::bad_alloc.
  static ComPtr<IClassFactory> Create(ObjectCreator create, ServerLock& server);

  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  static InterfaceTable<ClassFactory> Interfaces();
  // An outer object is accepted only together with IID_IUnknown.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
  ClassFactory(ObjectCreator create, ServerLock& server) : ComObject(0), create_(create), server_(server) {}
  ~ClassFactory() override = default;

  const ObjectCreator create_;
  ServerLock& server_;
};

} // namespace zev::server
