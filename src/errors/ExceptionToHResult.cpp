#include <exception>
#include <new>

#include <comdef.h>

#include "errors/svCOM.h"

namespace zev {

HRESULT ExceptionToHResult(REFCLSID clsid) {
  try {
    throw;
  } catch (const svCOM::Exception& e) {
    return e.Report(clsid);
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    // Out of memory for a text or any other allocation: the host sees the system's text for it.
    return svCOM::Exception(E_OUTOFMEMORY).Report(clsid);
  } catch (const std::exception&) {
    return E_FAIL;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

} // namespace zev
