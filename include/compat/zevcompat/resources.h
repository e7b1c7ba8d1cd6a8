// The one seam of the subset without a Windows counterpart: on this platform a module has no
// resource section, so it hands its string table to the subset when it is loaded, and asks which
// module handle holds a given address (what DllMain's hInstance is on Windows).
#pragma once

#include "base.h"

struct ZEVSTRINGRESOURCE {
  UINT id;
  const char16_t* text;
};

extern "C" {
// Makes LoadStringW/LoadStringA on `module` find the entries of `table`. Called once per module,
// from a static initialiser; the table must outlive the module.
void ZevRegisterStringResources(HMODULE module, const ZEVSTRINGRESOURCE* table, UINT count);

// The handle of the loaded module (shared library or the executable) that contains `address`;
// GetModuleFileName gives its full path. Null when no module contains it.
HMODULE ZevModuleFromAddress(const void* address);
}
