// How a class factory makes the object a host asked for. On Windows a script host can only
// call an object through IDispatch, which the project's interfaces do not derive from: there an
// object made without an outer unknown gets a dispatch front over its type information.
#pragma once

#include <objbase.h>

#include "server/ClassFactory.h"

namespace zev::server {

HRESULT CreateHostObject(ClassFactory::ObjectCreator create, IUnknown* outer, REFIID riid, void** ppv);

} // namespace zev::server
