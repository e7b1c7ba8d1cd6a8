#include "server/SiblingServer.h"

#include <windows.h>

#include <olectl.h>

#include "base/OleString.h"

namespace zev::server {

namespace {

constexpr DWORD kMaxLibraryPath = 4096;

OleString LibraryPath(const void* anchor) {
  HMODULE library = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(anchor), &library))
    return OleString();
  OLECHAR path[kMaxLibraryPath] = {};
  const DWORD n = GetModuleFileNameW(library, path, kMaxLibraryPath);
  return n > 0 && n < kMaxLibraryPath ? OleString(path, n) : OleString();
}

} // namespace

SiblingServer::SiblingServer(ClassRegistration registration, const OLECHAR* description,
                             ClassFactory::ObjectCreator create, const void* anchor)
    : entry_(registration, create, lock_), description_(description), anchor_(anchor) {}

HRESULT SiblingServer::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return entry_.GetClassObject(rclsid, riid, ppv);
}

HRESULT SiblingServer::Register() {
  const OleString library = LibraryPath(anchor_);
  if (library.empty())
    return SELFREG_E_CLASS;
  return FAILED(entry_.Registration().Register(description_, library)) ? SELFREG_E_CLASS : S_OK;
}

HRESULT SiblingServer::Unregister() {
  return FAILED(entry_.Registration().Unregister()) ? SELFREG_E_CLASS : S_OK;
}

} // namespace zev::server
