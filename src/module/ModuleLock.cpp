#include "module/ModuleLock.h"

namespace zev {

ServerLock& ModuleLock() {
  static ServerLock lock;
  return lock;
}

} // namespace zev
