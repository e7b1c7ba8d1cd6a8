#include "server/HostObject.h"

#include "server/windows/ScriptFront.h"

namespace zev::server {

// A script host asks for IUnknown or IDispatch and then calls through IDispatch; a program that
// asks for a project interface gets the object itself.
HRESULT CreateHostObject(ClassFactory::ObjectCreator create, IUnknown* outer, REFIID riid, void** ppv) {
  if (outer || (riid != IID_IUnknown && riid != IID_IDispatch))
    return create(outer, riid, ppv);
  return ScriptFront::Create(create, riid, ppv);
}

} // namespace zev::server
