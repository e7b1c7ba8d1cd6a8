/*
 * Serves the Windows module calls with the dynamic linker. The loading calls convert the name to
 * UTF-8 and hand it to dlopen, while the file name calls find the binary's path, convert it to the
 * caller's encoding and copy it under one truncation rule. An address is resolved to its link map
 * first and then to the handle dlopen gives for that binary. Failures show as null, zero or FALSE,
 * with the reason in the thread's last error.
 */
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>
#include <zevcompat/resources.h>

#include "MainProgram.h"
#include "Unicode.h"

// An HMODULE is the dlopen handle of the binary; the executable's is the handle of dlopen(nullptr).
namespace zev::compat {

HMODULE MainProgram() {
  // Opened once and kept, so comparing another handle with this one works for the life of the
  // process.
  static void* const handle = dlopen(nullptr, RTLD_LAZY);
  return static_cast<HMODULE>(handle);
}

} // namespace zev::compat

namespace {

using zev::compat::MainProgram;

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string ModulePath(HMODULE module) {
  if (!module || module == MainProgram())
    return ExecutablePath();
  link_map* map = nullptr;
  // The linker records the executable with an empty name, so an empty l_name leads to the
  // executable's path, as does a failed lookup.
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
    return ExecutablePath();
  char full[PATH_MAX];
  return realpath(map->l_name, full) ? std::string(full) : std::string(map->l_name);
}

// Copies with GetModuleFileName's truncation rule: a name that does not fit is cut to nSize - 1
// characters plus terminator, and the result is nSize with ERROR_INSUFFICIENT_BUFFER.
template <typename Char> DWORD CopyName(const std::basic_string<Char>& name, Char* buffer, DWORD nSize) {
  if (!buffer && nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The comparison is strict because the terminator needs room. A name of 5 characters fits nSize
  // 6 and returns 5; with nSize 5 it is cut to 4 characters and also returns 5, so only the last
  // error tells the two apart.
  if (name.size() < nSize) {
    std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
    buffer[name.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(name.size());
  }
  // With nSize 0 nothing is written, so a null buffer is allowed and the result is 0.
  if (nSize) {
    std::memcpy(buffer, name.data(), (nSize - 1) * sizeof(Char));
    buffer[nSize - 1] = 0;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

HMODULE Load(const std::string& path) {
  // RTLD_NOW resolves all functions here, so a missing one fails the load and not a later call. A
  // success takes a reference that FreeLibrary gives back.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    SetLastError(ERROR_MOD_NOT_FOUND);
  return static_cast<HMODULE>(handle);
}

} // namespace

extern "C" {

HMODULE ZevModuleFromAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
    return nullptr;
  link_map* mainMap = nullptr;
  // The executable is recognised by its link map and answered with the MainProgram handle, the one
  // ModulePath compares against.
  if (dlinfo(MainProgram(), RTLD_DI_LINKMAP, &mainMap) == 0 && map == mainMap)
    return MainProgram();
  // The library is loaded already; asking again gives its handle without keeping a reference.
  void* handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return static_cast<HMODULE>(handle);
}

namespace {

BOOL ModuleFromAddress(DWORD dwFlags, const void* address, HMODULE* phModule) {
  constexpr DWORD kServed =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  // Both flags are required together: the handle comes back without a reference of its own, which
  // is what the unchanged-refcount flag promises.
  if (!phModule || dwFlags != kServed) {
    if (phModule)
      *phModule = nullptr;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phModule = ZevModuleFromAddress(address);
  if (!*phModule)
    SetLastError(ERROR_MOD_NOT_FOUND);
  return *phModule != nullptr;
}

} // namespace

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  // Under the from-address flag the name argument is an address, so there is no text to convert
  // and both variants share one path.
  return ModuleFromAddress(dwFlags, lpModuleName, phModule);
}

BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
  return ModuleFromAddress(dwFlags, lpModuleName, phModule);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  return CopyName(zev::compat::Utf8ToUtf16(ModulePath(hModule)), lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  return CopyName(zev::compat::Utf16ToAnsi(zev::compat::Utf8ToUtf16(ModulePath(hModule))), lpFilename, nSize);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(zev::compat::Utf16ToUtf8(lpLibFileName));
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(zev::compat::Utf16ToUtf8(zev::compat::AnsiToUtf16(lpLibFileName)));
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule || dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // Ordinals (values below 0x10000) do not exist for shared objects.
  if (!hModule || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(hModule, lpProcName);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

} // extern "C"
