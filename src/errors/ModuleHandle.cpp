#include "errors/ModuleHandle.h"

#include <zevcompat/resources.h>

#include "resources/StringTable.h"

namespace zev {

namespace {

// On Windows this handle is what DllMain receives. Here the platform subset names the loaded
// binary that holds a given address, so any address inside this code will do.
const char kAnchor = 0;

// The string table registers itself from its own object file in a static library; referring to
// it from here keeps it in every binary that asks for its module handle.
[[gnu::used]] const UINT* const kStringTableKept = &resources::kStringTableCount;

} // namespace

HMODULE ThisModule() {
  static const HMODULE module = ZevModuleFromAddress(&kAnchor);
  return module;
}

} // namespace zev
