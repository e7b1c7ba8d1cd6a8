// An in-process object of the module's family, created by ProgID through the registry; a failure
// throws ModuleError with the error information the call left.
#pragma once

#include <objbase.h>

#include <zev/ComPtr.h>

#include "ModuleError.h"

namespace zev::hosts::aqbanking {

using client::Check;

template <typename Interface>
ComPtr<Interface> CreateByProgId(const char16_t* progId, REFIID iid, const char* operation) {
  CLSID clsid{};
  Check(CLSIDFromProgID(progId, &clsid), operation);
  ComPtr<Interface> object;
  Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.PutVoid()), operation);
  return object;
}

} // namespace zev::hosts::aqbanking
