// Process attach and detach arrive through DllMain; thread notifications are switched off.
#include <windows.h>

#include "server/ServerModule.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    zev::server::ServerModule::Instance().Attach(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    zev::server::ServerModule::Instance().Detach();
  }
  return TRUE;
}
