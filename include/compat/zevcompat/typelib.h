// Type libraries: loading one from a module or a .tlb file, and registering it under
// HKEY_CLASSES_ROOT. ITypeLib declares its slots in the Windows order up to the last one the
// subset implements.
#pragma once

#include "base.h"

typedef enum tagREGKIND {
  REGKIND_DEFAULT = 0,
  REGKIND_REGISTER = 1,
  REGKIND_NONE = 2,
} REGKIND;

typedef enum tagSYSKIND {
  SYS_WIN16 = 0,
  SYS_WIN32 = 1,
  SYS_MAC = 2,
  SYS_WIN64 = 3,
} SYSKIND;

struct ITypeLib : public IUnknown {
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;

protected:
  ~ITypeLib() = default;
};
inline constexpr IID IID_ITypeLib = {
    0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

extern "C" {
// szFile names a loaded module that registered its type library (see ZevRegisterTypeLibResource)
// or a type library file. REGKIND_REGISTER also registers it with szFile as its path;
// REGKIND_DEFAULT registers nothing here. TYPE_E_CANTLOADLIBRARY when neither holds a library.
HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// Writes TypeLib\{libid}\major.minor with the help string, its LCID\platform key = szFullPath,
// FLAGS and HELPDIR (when szHelpDir is given), and an Interface entry for each automation
// interface, served by the type-library marshaller. TYPE_E_REGISTRYACCESS when a write fails.
HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
// Removes what RegisterTypeLib wrote for the version: its LCID\platform key and, once no other
// LCID or platform is left, the version's key and the Interface entries that name this library
// and version (found in the registry, so a library whose file is gone is removed too), and the
// library's key when no version is left. TYPE_E_REGISTRYACCESS when the version is not registered.
HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
}
