// The exports of libzevbanking.so.
#include "siblings/banking/BankingServer.h"

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return zev::banking::GetBankingClassObject(rclsid, riid, ppv);
}

// Answers S_OK only while the lock count is zero; a single lock still held keeps the library
// loaded.
STDAPI DllCanUnloadNow() {
  return zev::banking::ServerLockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
  return zev::banking::RegisterBanking();
}

STDAPI DllUnregisterServer() {
  return zev::banking::UnregisterBanking();
}
