#include "siblings/banking/BankingServer.h"

#include <atomic>
#include <string>

#include <olectl.h>
#include <windows.h>
#include <zev/zevterminal.h>

#include "base/OleString.h"
#include "server/ClassTableEntry.h"
#include "siblings/banking/BankingComponent.h"

namespace zev::banking {

namespace {

constexpr const OLECHAR* kDescription = OLESTR("ZEVBanking");

std::atomic<long> locks{0};

HRESULT CreateBanking(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer)
    return CLASS_E_NOAGGREGATION;
  try {
    ComPtr<BankingComponent> banking = BankingComponent::Create(PcscApi::System());
    // The local ComPtr drops its own reference on return, so the object lives on only if this
    // query succeeded.
    return banking->QueryInterface(riid, ppv);
  } catch (...) {
    // No exception may cross the COM boundary; whatever was thrown is reported as this one code.
    return E_OUTOFMEMORY;
  }
}

server::ClassTableEntry& BankingClass() {
  static server::ClassTableEntry entry(
      {CLSID_ZEVBanking, OLESTR("Sorvent.ZEVBanking.1"), nullptr, OLESTR("Apartment")}, &CreateBanking,
      &LockServer, &UnlockServer);
  return entry;
}

OleString ThisLibraryPath() {
  HMODULE library = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ThisLibraryPath), &library))
    return OleString();
  OLECHAR path[4096] = {};
  DWORD n = GetModuleFileNameW(library, path, 4096);
  return n > 0 && n < 4096 ? OleString(path, n) : OleString();
}

} // namespace

void LockServer() noexcept {
  ++locks;
}
void UnlockServer() noexcept {
  --locks;
}
long ServerLockCount() noexcept {
  return locks.load();
}

HRESULT RegisterBanking() {
  OleString library = ThisLibraryPath();
  if (library.empty())
    return SELFREG_E_CLASS;
  return FAILED(BankingClass().Registration().Register(kDescription, library)) ? SELFREG_E_CLASS : S_OK;
}

HRESULT UnregisterBanking() {
  return FAILED(BankingClass().Registration().Unregister()) ? SELFREG_E_CLASS : S_OK;
}

HRESULT GetBankingClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_ZEVBanking)
    return CLASS_E_CLASSNOTAVAILABLE;
  return BankingClass().GetClassObject(riid, ppv);
}

} // namespace zev::banking
