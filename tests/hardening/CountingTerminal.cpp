/*
 * Gives the counting terminal its COM identity and lifetime: one object answers for four terminal
 * interfaces, and its last Release deletes it.
 */
#include "CountingTerminal.h"

namespace zev::test {

ComPtr<CountingTerminal> CountingTerminal::Create(sim::SimulatedTerminal& inner) {
  return ComPtr<CountingTerminal>::Attach(new CountingTerminal(inner));
}

HRESULT CountingTerminal::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  // IUnknown gets the same base pointer on each query, which COM identity comparison relies on.
  if (riid == IID_IUnknown || riid == IID_IZEVCardTerminal)
    *ppv = static_cast<IZEVCardTerminal*>(this);
  else if (riid == IID_IZEVCardTerminalPinPad)
    *ppv = static_cast<IZEVCardTerminalPinPad*>(this);
  else if (riid == IID_IZEVCardTerminalPrepare)
    *ppv = static_cast<IZEVCardTerminalPrepare*>(this);
  else if (riid == IID_IZEVCardTerminalControl)
    *ppv = static_cast<IZEVCardTerminalControl*>(this);
  else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CountingTerminal::Release() {
  // Copied first, because refCount_ is gone once the object has deleted itself.
  const ULONG left = --refCount_;
  if (left == 0)
    delete this;
  return left;
}

} // namespace zev::test
