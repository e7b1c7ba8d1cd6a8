/*
 * Asks pcscd for its readers over one context that List opens and releases again. Each name leads
 * to two further questions, whether a card is present and whether the reader has a PIN pad; if one
 * of these fails, the answer is just false. Failures of the context or of the list itself leave
 * through ThrowPcsc as ReaderList::Failure.
 */
#include "ReaderList.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

namespace zev::tools {

namespace {

// The mask keeps the 32 bits of the code where LONG is wider, whether or not it was sign-extended.
void ThrowPcsc(LONG rv, const char* call) {
  throw ReaderList::Failure(
      static_cast<unsigned long>(rv) & 0xFFFFFFFFul, std::string(call) + ": " + pcsc_stringify_error(rv),
      [&] {
        if (rv == SCARD_E_NO_SERVICE)
          return "pcscd is not running: start it (systemctl start pcscd) or use --card IMAGE.";
        if (rv == SCARD_E_NO_READERS_AVAILABLE)
          return "Connect a reader, or serve a virtual card with `zevsim serve`.";
        return "Check pcscd (journalctl -u pcscd).";
      }());
}

// The reader lists FEATURE_VERIFY_PIN_DIRECT in its answer to CM_IOCTL_GET_FEATURE_REQUEST.
bool HasPinPad(SCARDCONTEXT context, const std::string& reader) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // Direct mode with protocol 0 talks to the reader itself, so this works with an empty slot too.
  if (SCardConnect(context, reader.c_str(), SCARD_SHARE_DIRECT, 0, &card, &protocol) != SCARD_S_SUCCESS)
    return false;
  unsigned char features[256];
  DWORD length = 0;
  const LONG rv =
      SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, features, sizeof features, &length);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (rv != SCARD_S_SUCCESS)
    return false;
  // Each entry has 6 bytes: tag, length and a 4-byte control code. An incomplete entry at the end
  // is not read.
  for (DWORD i = 0; i + 6 <= length; i += 6)
    if (features[i] == FEATURE_VERIFY_PIN_DIRECT)
      return true;
  return false;
}

} // namespace

std::vector<ReaderList::Reader> ReaderList::List() {
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS)
    ThrowPcsc(rv, "SCardEstablishContext");
  std::vector<Reader> readers;
  DWORD size = 0;
  // The first call only asks for the size, the second fills the buffer.
  rv = SCardListReaders(context, nullptr, nullptr, &size);
  std::string names(size, '\0');
  if (rv == SCARD_S_SUCCESS)
    rv = SCardListReaders(context, nullptr, names.data(), &size);
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_NO_READERS_AVAILABLE) {
    SCardReleaseContext(context);
    ThrowPcsc(rv, "SCardListReaders");
  }
  if (rv == SCARD_S_SUCCESS) {
    // The names follow each other, each ended by a NUL, and an empty name ends the list.
    for (const char* name = names.c_str(); *name; name += std::char_traits<char>::length(name) + 1) {
      Reader reader{name};
      SCARD_READERSTATE state{};
      state.szReader = name;
      state.dwCurrentState = SCARD_STATE_UNAWARE;
      if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS)
        reader.cardPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
      reader.pinPad = HasPinPad(context, reader.name);
      readers.push_back(reader);
    }
  }
  SCardReleaseContext(context);
  return readers;
}

} // namespace zev::tools
