/*
 * Sorts a failed HRESULT by the cause client::CauseOf finds and picks the gwenhywfar error code
 * for it. A refused PIN is split further by the tries left. Causes without a code of their own end
 * in GWEN_ERROR_GENERIC.
 */
#include "ModuleError.h"

#include <gwenhywfar/error.h>

#include "client/HResultCause.h"

namespace zev::hosts::aqbanking {

using client::Cause;

int PinTriesLeft(HRESULT hr) {
  return client::CauseOf(hr) == Cause::WrongPin ? client::PinTriesLeft(hr).value_or(-1) : -1;
}

int GwenErrorOf(HRESULT hr) {
  switch (client::CauseOf(hr)) {
  case Cause::WrongPin:
    // With one try left the result is GWEN_ERROR_BAD_PIN_1_LEFT; an unknown count (-1), or three
    // and more, gives the plain GWEN_ERROR_BAD_PIN.
    switch (PinTriesLeft(hr)) {
    case 0:
      return GWEN_ERROR_BAD_PIN_0_LEFT;
    case 1:
      return GWEN_ERROR_BAD_PIN_1_LEFT;
    case 2:
      return GWEN_ERROR_BAD_PIN_2_LEFT;
    default:
      return GWEN_ERROR_BAD_PIN;
    }
  // A blocked card takes no further PIN, so it shares the code of a refused PIN with count 0.
  case Cause::CardBlocked:
    return GWEN_ERROR_BAD_PIN_0_LEFT;
  case Cause::NoCard:
  case Cause::UnknownReader:
  case Cause::ReaderUnavailable:
    return GWEN_ERROR_NOT_FOUND;
  case Cause::CardRemoved:
    return GWEN_ERROR_REMOVED;
  case Cause::Timeout:
    return GWEN_ERROR_TIMEOUT;
  case Cause::CardInUse:
    return GWEN_ERROR_LOCK;
  case Cause::NoService:
    return GWEN_ERROR_NOT_CONNECTED;
  case Cause::KeypadEntryFailed:
    return GWEN_ERROR_USER_ABORTED;
  case Cause::NotAuthenticated:
    return GWEN_ERROR_NO_KEY;
  case Cause::NotOffered:
    return GWEN_ERROR_NOT_SUPPORTED;
  case Cause::BadArgument:
    return GWEN_ERROR_INVALID;
  case Cause::NotRegistered:
  case Cause::LibraryNotLoaded:
    return GWEN_ERROR_COULD_NOT_LOAD;
  case Cause::CardStatus:
    return GWEN_ERROR_IO;
  case Cause::AccessDenied:
  case Cause::DiskFull:
  case Cause::Other:
    break;
  }
  return GWEN_ERROR_GENERIC;
}

} // namespace zev::hosts::aqbanking
