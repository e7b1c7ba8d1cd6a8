// What a failed HRESULT of the module, a terminal or the registry means to a host: one table that
// zevsec's hints and the crypt token's gwenhywfar codes are both built on.
#pragma once

#include <optional>

#include <windows.h>

namespace zev::client {

enum class Cause {
  Other,
  WrongPin,         // VERIFY refused the PIN (63Cx: tries left in the low nibble, 63C0 the last)
  CardBlocked,      // the PIN's retry counter is used up
  NotAuthenticated, // E_UNEXPECTED: no authentication, or the operation's key is missing
  NotOffered,       // E_NOTIMPL: the card, key or terminal does not offer it
  BadArgument,      // E_INVALIDARG
  NoCard,
  UnknownReader,
  ReaderUnavailable,
  CardRemoved,
  Timeout,
  CardInUse,
  NoService,         // pcscd is not running
  KeypadEntryFailed, // the keypad entry was cancelled or timed out, or a transport PIN was entered
  NotRegistered,
  LibraryNotLoaded,
  AccessDenied,
  DiskFull,
  CardStatus, // any other status word of the card
};

Cause CauseOf(HRESULT hr);

// The tries left of a refused PIN (0 for a blocked card); nullopt for any other HRESULT.
std::optional<int> PinTriesLeft(HRESULT hr);

} // namespace zev::client
