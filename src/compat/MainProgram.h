#pragma once

#include <windows.h>

namespace zev::compat {

// The executable's module handle: what a null HMODULE stands for.
HMODULE MainProgram();

} // namespace zev::compat
