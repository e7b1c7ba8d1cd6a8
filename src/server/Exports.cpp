// The four entry points every in-process server exports, with C linkage.
#include <objbase.h>

#include "server/ServerModule.h"

using zev::server::ServerModule;

STDAPI DllCanUnloadNow() {
  return ServerModule::Instance().CanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return ServerModule::Instance().GetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() {
  return ServerModule::Instance().RegisterServer();
}

STDAPI DllUnregisterServer() {
  return ServerModule::Instance().UnregisterServer();
}
