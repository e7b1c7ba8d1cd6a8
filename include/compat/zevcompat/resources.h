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

// Makes LoadTypeLibEx on the file name of `module` find the type library `data` (on Windows:
// resource 1 of type "TYPELIB"). The bytes are copied. Called once per module when it is loaded.
void ZevRegisterTypeLibResource(HMODULE module, const BYTE* data, UINT size);

// The handle of the loaded module (shared library or the executable) that contains `address`;
// GetModuleFileName gives its full path. Null when no module contains it.
HMODULE ZevModuleFromAddress(const void* address);
}
