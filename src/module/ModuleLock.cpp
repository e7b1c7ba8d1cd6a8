/*
 * Keeps one atomic count; relaxed ordering is enough because no other data is published through
 * it.
 */
#include "module/ModuleLock.h"

#include <atomic>

namespace zev {

namespace {

std::atomic<LONG> lockCount{0};

} // namespace

void LockModule() {
  lockCount.fetch_add(1, std::memory_order_relaxed);
}

void UnlockModule() {
  lockCount.fetch_sub(1, std::memory_order_relaxed);
}

LONG ModuleLockCount() {
  return lockCount.load(std::memory_order_relaxed);
}

} // namespace zev
