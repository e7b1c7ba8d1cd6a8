// Runs one operation of the module's inside and swallows the failures it may report: the svCOM
// family and _com_error. Anything else escapes to the fuzzer, because the COM boundary would turn
// it into an E_FAIL without a message - a bug on hostile input as much as a crash is.
#pragma once

#include <comdef.h>

#include "errors/svCOM.h"

namespace zev::fuzz {

template <typename Operation> bool Attempt(Operation&& operation) {
  try {
    operation();
    return true;
  } catch (const svCOM::Exception&) {
    return false;
  } catch (const _com_error&) {
    return false;
  }
}

} // namespace zev::fuzz
