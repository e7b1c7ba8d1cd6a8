// The server's lock count: one per living security module object and one per LockServer(TRUE).
// DllCanUnloadNow reports whether it is zero. Safe to call from any thread.
#pragma once

#include <windows.h>

namespace zev {

void LockModule();
void UnlockModule();
LONG ModuleLockCount();

} // namespace zev
