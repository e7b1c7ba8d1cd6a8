// libzevbanking as an in-process server: the class ZEVBanking, ProgID "Sorvent.ZEVBanking.1".
// Every living banking object and terminal holds a lock on it.
#pragma once

#include <objbase.h>

namespace zev::banking {

void LockServer() noexcept;
void UnlockServer() noexcept;
long ServerLockCount() noexcept;

// HKEY_CLASSES_ROOT: the ProgID with its CLSID, and the CLSID with ProgID, InprocServer32 (the
// full path of libzevbanking.so) and ThreadingModel "Apartment".
HRESULT RegisterBanking();
HRESULT UnregisterBanking();

HRESULT GetBankingClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

} // namespace zev::banking
