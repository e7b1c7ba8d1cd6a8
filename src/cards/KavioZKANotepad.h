// One contact record of the NOTEPAD application of a ZKA card, decoded into its texts.
#pragma once

#include <string>

#include "base/Bstr.h"

namespace zev::cards {

struct NotepadCommunication {
  Bstr Service;
  Bstr Address;
  Bstr Suffix;
};

struct NotepadRecord {
  std::string Raw;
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

} // namespace zev::cards
