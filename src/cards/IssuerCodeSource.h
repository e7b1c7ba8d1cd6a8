// Where the write-protection code shared by a few GD card issuers comes from. On Linux it is the
// file gd-issuer-code beside the machine hive (/etc/zevsecurity, or ZEV_COMPAT_ROOT by the hives'
// rules), never a hive, which every user can read: owned by root (or, below a test's
// ZEV_COMPAT_ROOT, the user), group zevsecurity (or root), mode 0640, so root and that group's
// members can write to such cards. On Windows it is the HKEY_LOCAL_MACHINE value, which administrators alone
// may change.
#pragma once

#include <string>
#include <string_view>

#include "base/SecureString.h"
#include "zev/Hex.h"

namespace zev::cards {

class IssuerCodeSource {
public:
  static constexpr const char* kFileName = "gd-issuer-code";
  static constexpr const char* kGroupName = "zevsecurity";

  enum class State {
    Missing,    // no code anywhere
    Found,      // `text` holds the code's 16 hexadecimal digits
    Malformed,  // stored, but not 16 hexadecimal digits and one line end
    Refused,    // a link, not a regular file, or owner, group and mode let others change or read it
    Unreadable, // this user may not read it (neither root nor in the group)
    LeftInHive, // no file, but the machine hive still holds the value it once held
  };
  struct Result {
    State state = State::Missing;
    crypto::SecureString text;
  };

  // Never follows links; the text is read into wiped memory, at most a line of it.
  static Result Read();
  // Sixteen hexadecimal digits.
  static bool IsCode(std::string_view text) { return text.size() == 16 && hex::AllDigits(text); }
  // Where the code is kept, for messages; empty when this process has no settings folder.
  static std::string Location();
  // A sentence for the states other than Missing and Found, naming what to do.
  static std::string Explain(State state);
};

} // namespace zev::cards
