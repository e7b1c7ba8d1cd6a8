/*
 * Turns failed HRESULTs into exceptions; success codes, S_FALSE included, pass without effect.
 */
#include "errors/svCOM.h"

namespace zev {

void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr))
    throw svCOM::ErrorInfo(hr);
}

void ThrowIfFailed(HRESULT hr, const char* sourcePath, int line) {
  if (FAILED(hr))
    throw svCOM::ErrorInfo(hr, sourcePath, line);
}

} // namespace zev
