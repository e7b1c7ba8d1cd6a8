// The class factory of the simulated terminal. One static instance serves every request; it
// holds no reference count of its own and keeps the server loaded only through LockServer.
#pragma once

#include <objbase.h>

namespace zev::sim {

class SimulatedTerminalFactory final : public IClassFactory {
public:
  static SimulatedTerminalFactory& Instance();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
  SimulatedTerminalFactory() = default;
  ~SimulatedTerminalFactory() = default;
};

}  // namespace zev::sim
