#include "ModuleError.h"

#include <cstdint>

#include <gwenhywfar/error.h>

#include "HostError.h"

namespace zev::hosts::aqbanking {

ModuleError::ModuleError(HRESULT hr, std::string description)
    : std::runtime_error(description), hr_(hr), description_(std::move(description)) {}

ModuleError ModuleError::FromCall(HRESULT hr, const char* operation) {
  return ModuleError(hr, tools::TakeCallFailure(hr, operation).description);
}

int PinTriesLeft(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  if ((code & 0xFFFFFFF0u) == 0x800463C0u)
    return static_cast<int>(code & 0x0Fu);
  return -1;
}

int GwenErrorOf(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  switch (PinTriesLeft(hr)) {
  case -1:
    break;
  case 0:
    return GWEN_ERROR_BAD_PIN_0_LEFT;
  case 1:
    return GWEN_ERROR_BAD_PIN_1_LEFT;
  case 2:
    return GWEN_ERROR_BAD_PIN_2_LEFT;
  default:
    return GWEN_ERROR_BAD_PIN;
  }
  switch (code) {
  case 0x80046983u: // authentication method blocked
    return GWEN_ERROR_BAD_PIN_0_LEFT;
  case 0x8010000Cu: // SCARD_E_NO_SMARTCARD
  case 0x80100009u: // SCARD_E_UNKNOWN_READER
  case 0x8010002Eu: // SCARD_E_NO_READERS_AVAILABLE
  case 0x80100017u: // SCARD_E_READER_UNAVAILABLE
    return GWEN_ERROR_NOT_FOUND;
  case 0x80100069u: // SCARD_W_REMOVED_CARD
  case 0x80100068u: // SCARD_W_RESET_CARD
    return GWEN_ERROR_REMOVED;
  case 0x8010000Au: // SCARD_E_TIMEOUT
    return GWEN_ERROR_TIMEOUT;
  case 0x8010000Bu: // SCARD_E_SHARING_VIOLATION
    return GWEN_ERROR_LOCK;
  case 0x8010001Du: // SCARD_E_NO_SERVICE
  case 0x8010001Eu: // SCARD_E_SERVICE_STOPPED
    return GWEN_ERROR_NOT_CONNECTED;
  case 0x8010006Fu: // PIN entry cancelled or timed out, transport PIN
    return GWEN_ERROR_USER_ABORTED;
  case 0x8000FFFFu: // E_UNEXPECTED
    return GWEN_ERROR_NO_KEY;
  case 0x80004001u: // E_NOTIMPL
    return GWEN_ERROR_NOT_SUPPORTED;
  case 0x80070057u: // E_INVALIDARG
    return GWEN_ERROR_INVALID;
  case 0x80040154u: // REGDB_E_CLASSNOTREG
  case 0x800401F3u: // CO_E_CLASSSTRING
  case 0x8007007Eu: // the library of a registered class did not load
    return GWEN_ERROR_COULD_NOT_LOAD;
  default:
    break;
  }
  if ((code & 0xFFFF0000u) == 0x80040000u) // any other card status word
    return GWEN_ERROR_IO;
  return GWEN_ERROR_GENERIC;
}

} // namespace zev::hosts::aqbanking
