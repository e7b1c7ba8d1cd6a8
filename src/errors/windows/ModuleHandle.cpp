#include "errors/ModuleHandle.h"

namespace zev {

namespace {

const char kAnchor = 0;

} // namespace

// The DLL that holds this code (what DllMain receives), found from an address inside it; the
// string table is a resource of that DLL.
HMODULE ThisModule() {
  static const HMODULE module = [] {
    HMODULE handle = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       &kAnchor, &handle);
    return handle;
  }();
  return module;
}

} // namespace zev
