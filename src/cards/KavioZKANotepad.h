// One contact record of the NOTEPAD application of a ZKA card, decoded into its texts, and the
// record's format: which field sits under which template and tag, in what encoding.
#pragma once

#include <span>

#include "crypto/HexCodec.h"
#include "errors/Bstr.h"

namespace zev::cards {

struct NotepadCommunication {
  Bstr Service;
  Bstr Address;
  Bstr Suffix;
};

struct NotepadRecord {
  crypto::Bytes Raw;
  Bstr BankName;
  Bstr BankCode;
  Bstr BankHash;
  Bstr CountryCode;
  Bstr KeyTransmitStatus;
  // A record may carry a second communication template; only the first is used.
  NotepadCommunication Communication[2];
  Bstr UserID;
  Bstr CustomerID;
  Bstr KeyNumbersAndVersions;
};

// The record as the card answered it; what does not fit the format is left out, never guessed.
NotepadRecord ParseNotepadRecord(std::span<const std::uint8_t> bytes);
// The record the card stores for these fields (the first communication template only); the erased
// record when it has neither user ID nor bank code. A text the thread's ANSI code page cannot carry
// throws E_INVALIDARG, a length beyond one byte DISP_E_OVERFLOW.
crypto::Bytes BuildNotepadRecord(const NotepadRecord& record);

} // namespace zev::cards
