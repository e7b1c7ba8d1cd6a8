// The registry entries of one class of an in-process server, under HKEY_CLASSES_ROOT and in
// this order: the ProgID with its description and CLSID; the version-independent ProgID
// likewise, when there is one; the CLSID's key with its description, ProgID,
// VersionIndependentProgID (when there is one) and InprocServer32 with the module's path and
// the threading model. All values REG_SZ, the CLSID in its braced form.
#pragma once

#include <string>

#include <windows.h>

#include "base/OleString.h"

namespace zev::server {

struct ClassRegistration {
  CLSID clsid;
  const OLECHAR* progId;
  // Null when the class has none.
  const OLECHAR* versionIndependentProgId;
  const OLECHAR* threadingModel;

  // Creates each key when missing; stops at the first failure, returned as an HRESULT made from
  // the Win32 error code.
  HRESULT Register(const OleString& description, const OleString& modulePath) const;
  // Deletes the ProgID keys and the CLSID's key, each with all its subkeys; a missing key is no
  // error. Tries every key and returns the first failure.
  HRESULT Unregister() const;
};

} // namespace zev::server
