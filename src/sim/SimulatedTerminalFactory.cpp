/*
 * Hands out simulated terminals through COM's class factory interface. A client reaches the one
 * instance through QueryInterface, then calls CreateInstance for each terminal.
 */
#include "sim/SimulatedTerminalFactory.h"

#include "sim/SimulatedTerminal.h"
#include "sim/SimulatedTerminalServer.h"

namespace zev::sim {

SimulatedTerminalFactory& SimulatedTerminalFactory::Instance() {
  static SimulatedTerminalFactory factory;
  return factory;
}

HRESULT SimulatedTerminalFactory::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppvObject = static_cast<IClassFactory*>(this);
    // No AddRef is needed, as the static instance does not live by its count.
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

HRESULT SimulatedTerminalFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  try {
    ComPtr<SimulatedTerminal> terminal = SimulatedTerminal::Create();
    return terminal->QueryInterface(riid, ppvObject);
  } catch (...) {
    // Exceptions must not cross the COM boundary, so any becomes this code.
    return E_OUTOFMEMORY;
  }
}

HRESULT SimulatedTerminalFactory::LockServer(BOOL fLock) {
  // Unqualified, the name would find this method itself.
  if (fLock)
    zev::sim::LockServer();
  else
    UnlockServer();
  return S_OK;
}

}  // namespace zev::sim
