// The lock count of an in-process server, and the lock each of its objects holds while it lives.
#pragma once

#include <atomic>

#include <objbase.h>

namespace zev {

// One per living object of the server and one per IClassFactory::LockServer(TRUE); the server
// may be unloaded at zero. Safe from any thread: what an object did before giving up its lock
// happens before an unloader sees the count reach zero.
class ServerLock {
public:
  void Lock() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void Unlock() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  LONG Count() const noexcept { return count_.load(std::memory_order_acquire); }
  // What DllCanUnloadNow answers.
  HRESULT CanUnloadNow() const noexcept { return Count() == 0 ? S_OK : S_FALSE; }

private:
  std::atomic<LONG> count_{0};
};

// The lock an object holds on its server for its whole life. Objects make it their first base:
// a class's first base is destroyed last, after its members and its other bases, so nothing of
// the object's own teardown runs once the server may be unloaded. Without a server (code that a
// host links itself) it holds nothing.
class ServerLockHolder {
public:
  explicit ServerLockHolder(ServerLock* server) noexcept : server_(server) {
    if (server_)
      server_->Lock();
  }
  ~ServerLockHolder() {
    if (server_)
      server_->Unlock();
  }
  ServerLockHolder(const ServerLockHolder&) = delete;
  ServerLockHolder& operator=(const ServerLockHolder&) = delete;

private:
  ServerLock* const server_;
};

} // namespace zev
