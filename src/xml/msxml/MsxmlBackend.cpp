/*
 * Turns failed DOM calls into exceptions; success codes, S_FALSE included, pass.
 */
#include "xml/msxml/MsxmlBackend.h"

#include <comdef.h>

namespace zev::xml {

void ThrowIfDomFailed(HRESULT hr) {
  if (FAILED(hr))
    throw _com_error(hr);
}

} // namespace zev::xml
