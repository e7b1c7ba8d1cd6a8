// libzevsim as an in-process server of the simulated terminal: the class ZEVSimTerminal, ProgID
// "Sorvent.ZEVSimTerminal.1", threading model "Apartment". Every living terminal holds its lock.
// The exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer and DllUnregisterServer call
// it; programs that link several servers call it by name.
#pragma once

#include "server/SiblingServer.h"

namespace zev::sim {

server::SiblingServer& SimulatedTerminalServer();

} // namespace zev::sim
