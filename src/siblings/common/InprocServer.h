// The in-process server side of a component library: its lock count, its class factory and its
// registry entries. Each library defines one InprocServer and forwards its exports to it.
#pragma once

#include <atomic>

#include <objbase.h>

namespace zev::siblings {

class InprocServer final : public IClassFactory {
public:
  // Creates a new object asked for riid; the object takes a server lock while it lives.
  using CreateFunction = HRESULT (*)(REFIID riid, void** ppv);

  // moduleAddress: any address inside the library, to find its file for InprocServer32.
  InprocServer(const CLSID& clsid, const char16_t* progId, const char16_t* description, CreateFunction create,
               const void* moduleAddress) noexcept
      : clsid_(clsid), progId_(progId), description_(description), create_(create), moduleAddress_(moduleAddress) {}

  void Lock() noexcept { ++locks_; }
  void Unlock() noexcept { --locks_; }
  long LockCount() const noexcept { return locks_.load(); }

  // The exports.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
  HRESULT CanUnloadNow() const noexcept { return LockCount() == 0 ? S_OK : S_FALSE; }
  // HKEY_CLASSES_ROOT: the ProgID with its CLSID, and the CLSID with ProgID, InprocServer32 (the
  // full path of the library) and ThreadingModel "Apartment".
  HRESULT Register() const;
  HRESULT Unregister() const;

  // IClassFactory of a static object: no reference count of its own.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
  CLSID clsid_;
  const char16_t* progId_;
  const char16_t* description_;
  CreateFunction create_;
  const void* moduleAddress_;
  std::atomic<long> locks_{0};
};

}  // namespace zev::siblings
