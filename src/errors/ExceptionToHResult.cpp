#include <exception>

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
  } catch (const std::exception&) {
    return E_FAIL;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

} // namespace zev
