#pragma once

#include <windows.h>

namespace zev::resources {

// The number of entries the binary registers. The table registers itself from a static
// initialiser, which a linker drops with its object file when nothing refers to that file; so
// the module handle code refers to this value.
extern const UINT kStringTableCount;

} // namespace zev::resources
