#include "server/HostObject.h"

namespace zev::server {

// No script hosts here: the object is the host's as made.
HRESULT CreateHostObject(ClassFactory::ObjectCreator create, IUnknown* outer, REFIID riid, void** ppv) {
  return create(outer, riid, ppv);
}

} // namespace zev::server
