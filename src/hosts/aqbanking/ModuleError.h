// A failed call of the security module or a terminal as the crypt token reports it: the client's
// error (the HRESULT and the German description the component left, else the system's text), and
// the gwenhywfar error code a banking program acts on.
#pragma once

#include "client/HostError.h"

namespace zev::hosts::aqbanking {

using ModuleError = client::HostError;

// The gwenhywfar error code (GWEN_ERROR_...) of a failed HRESULT. While a token is open the module
// is authenticated, so its E_UNEXPECTED means the key of the operation is missing.
int GwenErrorOf(HRESULT hr);

// Tries left of a refused PIN (status word 63Cx in the HRESULT); -1 when hr is not one.
int PinTriesLeft(HRESULT hr);

} // namespace zev::hosts::aqbanking
