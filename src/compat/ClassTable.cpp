/*
 * Keeps registered class objects by cookie and loaded server libraries by path, with one mutex
 * guarding both maps. A successful AcquireServer counts one user, which ReleaseServer gives back;
 * FreeUnused passes over a server while that count is above zero.
 */
#include "ClassTable.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <vector>

namespace zev::compat {

ClassTable& ClassTable::Instance() {
  static ClassTable table;
  return table;
}

DWORD ClassTable::Register(REFCLSID clsid, IUnknown* classObject) {
  classObject->AddRef();
  std::lock_guard lock(mutex_);
  const DWORD cookie = nextCookie_++;
  registered_.emplace(cookie, Registration{clsid, classObject});
  return cookie;
}

bool ClassTable::Revoke(DWORD cookie) {
  IUnknown* classObject = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto entry = registered_.find(cookie);
    if (entry == registered_.end())
      return false;
    classObject = entry->second.classObject;
    registered_.erase(entry);
  }
  // Released outside the lock: the object's last release may call back into COM.
  classObject->Release();
  return true;
}

IUnknown* ClassTable::Find(REFCLSID clsid) {
  std::lock_guard lock(mutex_);
  // The map is ordered by cookie, so of two registrations for the same clsid the one with the
  // lower cookie is found.
  for (const auto& [cookie, registration] : registered_) {
    if (registration.clsid == clsid) {
      // Taken under the lock, so a Revoke on another thread cannot drop the table's reference
      // first.
      registration.classObject->AddRef();
      return registration.classObject;
    }
  }
  return nullptr;
}

HRESULT ClassTable::AcquireServer(const std::string& path, LPFNGETCLASSOBJECT* entry) {
  std::lock_guard lock(mutex_);
  auto server = servers_.find(path);
  if (server == servers_.end()) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      struct stat info {};
      // dlopen searches the library path for a name without a slash, while stat would look in the
      // current folder, so only a path with a slash is tested for presence.
      const bool present = path.find('/') != std::string::npos && stat(path.c_str(), &info) == 0;
      return present ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
    }
    server = servers_.emplace(path, Server{handle}).first;
  }
  void* symbol = dlsym(server->second.handle, "DllGetClassObject");
  if (!symbol)
    return CO_E_ERRORINDLL;
  *entry = reinterpret_cast<LPFNGETCLASSOBJECT>(symbol);
  ++server->second.users;
  server->second.unusedSince.reset();
  return S_OK;
}

void ClassTable::ReleaseServer(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto server = servers_.find(path);
  if (server != servers_.end() && server->second.users > 0)
    --server->second.users;
}

void ClassTable::FreeUnused(std::chrono::milliseconds delay) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (auto server = servers_.begin(); server != servers_.end();) {
    Server& entry = server->second;
    auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(entry.handle, "DllCanUnloadNow"));
    // A server without DllCanUnloadNow stays loaded. Any refusal clears the time, so the delay
    // starts afresh.
    if (entry.users > 0 || !canUnload || canUnload() != S_OK) {
      entry.unusedSince.reset();
      ++server;
      continue;
    }
    if (!entry.unusedSince)
      entry.unusedSince = now;
    // With a delay of 0 the first S_OK unloads at once; with 5000 ms the first call only notes the
    // time, and a call at least 5000 ms later unloads.
    if (now - *entry.unusedSince >= delay) {
      dlclose(entry.handle);
      server = servers_.erase(server);
    } else {
      ++server;
    }
  }
}

} // namespace zev::compat
