// The handle of the binary that holds the module code (the shared library, or a test program
// that links the code in): where string resources are loaded from and whose path is registered.
#pragma once

#include <windows.h>

namespace zev {

HMODULE ThisModule();

} // namespace zev
