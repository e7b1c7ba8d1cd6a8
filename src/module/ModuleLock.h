// The security module's server lock: one per living security module object and one per
// LockServer(TRUE); DllCanUnloadNow reports whether it is zero.
#pragma once

#include <zev/ServerLock.h>

namespace zev {

ServerLock& ModuleLock();

} // namespace zev
