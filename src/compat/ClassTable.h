#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <objbase.h>

namespace zev::compat {

// The process's one class table: class objects registered with CoRegisterClassObject and the
// in-process servers loaded for CoGetClassObject. It lives in this shared library, so the host
// and every component share it.
class ClassTable {
public:
  static ClassTable& Instance();

  DWORD Register(REFCLSID clsid, IUnknown* classObject);
  bool Revoke(DWORD cookie);
  // The registered class object with an added reference, or null.
  IUnknown* Find(REFCLSID clsid);

  // The DllGetClassObject of the server at `path`, loading it on first use. The server then stays
  // loaded until ReleaseServer(path): a class object holds no lock on its library, so without
  // this FreeUnused could unload it between the lookup and the new object taking its lock.
  HRESULT AcquireServer(const std::string& path, LPFNGETCLASSOBJECT* entry);
  void ReleaseServer(const std::string& path);
  // Unloads the servers in no caller's use whose DllCanUnloadNow has answered S_OK since a call at
  // least `delay` before this one, with no use in between: a server that just reached zero may
  // still be returning from its last object's release on another thread.
  void FreeUnused(std::chrono::milliseconds delay);

private:
  ClassTable() = default;

  struct Registration {
    CLSID clsid;
    IUnknown* classObject;
  };

  std::mutex mutex_;
  DWORD nextCookie_ = 1;
  // At process exit the entries are left alone: their code may be gone already.
  std::map<DWORD, Registration> registered_;
  struct Server {
    void* handle;
    int users = 0;
    // Since when DllCanUnloadNow has said S_OK; none while the server is in use.
    std::optional<std::chrono::steady_clock::time_point> unusedSince;
  };
  std::map<std::string, Server> servers_;
};

} // namespace zev::compat
