// The exports of libzevbanking.so.
#include "siblings/banking/BankingServer.h"

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return zev::banking::BankingServer().GetClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
  return zev::banking::BankingServer().CanUnloadNow();
}

STDAPI DllRegisterServer() {
  return zev::banking::BankingServer().Register();
}

STDAPI DllUnregisterServer() {
  return zev::banking::BankingServer().Unregister();
}
