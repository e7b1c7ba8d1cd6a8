// Where the write-protection codes of GD cards are kept: per card in the user's PIN_EG key,
// sealed with the user's protection key (a plain value of 16 hexadecimal digits is still read),
// and the code shared by a few issuers where IssuerCodeSource keeps it.
#pragma once

#include <optional>
#include <string_view>

#include "base/OleString.h"
#include "base/SecureString.h"

namespace zev::cards {

class GDWriteProtectionStore {
public:
  static constexpr std::size_t kCodeBytes = 8;

  enum class State {
    Missing,  // no value, or a value that is not a string
    Code,     // a usable code
    Unusable, // the marker "?" or anything that does not open as a code
  };
  struct Entry {
    State state = State::Missing;
    crypto::SecureBytes code;
    bool sealed = false; // a Code kept sealed, which need not be stored again
  };

  // The card's value under HKEY_CURRENT_USER "SOFTWARE\Sorvent\Kavio\PIN_EG", named by its CID.
  static Entry Read(OleStringView cid);
  // Stores the code sealed for the current user.
  static void StoreCode(OleStringView cid, const crypto::SecureBytes& code);
  // Marks the card's code as unknown, so that later writes stop before reaching the card.
  static void StoreUnknownMarker(OleStringView cid);

  // The shared code of 16 hexadecimal digits; nothing when it is missing. A kept code that is
  // malformed, may not be trusted or read, or is still left in the machine hive throws
  // svCOM::Error with a description that says what to do.
  static std::optional<crypto::SecureBytes> IssuerCode();
};

} // namespace zev::cards
