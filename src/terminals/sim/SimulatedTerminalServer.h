// libzevsim as an in-process server of the simulated terminal: the module lock count and the
// registry entries. The exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer call these; programs that link several servers call them by name.
#pragma once

#include <objbase.h>

namespace zev::sim {

// One lock per living terminal object and per IClassFactory::LockServer(TRUE).
void LockServer() noexcept;
void UnlockServer() noexcept;
long ServerLockCount() noexcept;

// HKEY_CLASSES_ROOT: the ProgID "Sorvent.ZEVSimTerminal.1" with its CLSID, and the CLSID with
// ProgID, InprocServer32 (the full path of libzevsim.so) and ThreadingModel "Apartment".
HRESULT RegisterSimulatedTerminal();
HRESULT UnregisterSimulatedTerminal();

// The class object of CLSID_ZEVSimTerminal, asked for riid.
HRESULT GetSimulatedTerminalClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

} // namespace zev::sim
