// A failed call of the security module or a terminal as the crypt token reports it: the HRESULT,
// the German description of the error information the component left (else the system's text),
// and the gwenhywfar error code a banking program acts on.
#pragma once

#include <stdexcept>
#include <string>

#include <windows.h>

namespace zev::hosts::aqbanking {

class ModuleError : public std::runtime_error {
public:
  ModuleError(HRESULT hr, std::string description);

  // Takes the thread's error information left by the failed call.
  static ModuleError FromCall(HRESULT hr, const char* operation);

  HRESULT Code() const noexcept { return hr_; }
  const std::string& Description() const noexcept { return description_; }

private:
  HRESULT hr_;
  std::string description_;
};

// The gwenhywfar error code (GWEN_ERROR_...) of a failed HRESULT. While a token is open the module
// is authenticated, so its E_UNEXPECTED means the key of the operation is missing.
int GwenErrorOf(HRESULT hr);

// Tries left of a refused PIN (status word 63Cx in the HRESULT); -1 when hr is not one.
int PinTriesLeft(HRESULT hr);

} // namespace zev::hosts::aqbanking
