// What a PIN entry on the reader's keypad came to, and how a card kind turns that into its result
// or error. SecureVerify and ExecuteReaderCommand return either one of the reader's own outcomes
// (kZevPinEntryTimeout, kZevPinEntryCancelled) or the card's status word for the command the
// reader completed.
#pragma once

#include <windows.h>

#include "cards/StatusWordTable.h"

namespace zev::cards {

enum class KeypadResult { Verified, Cancelled, TimedOut, StatusWord };

struct KeypadOutcome {
  KeypadResult Result;
  // The card's status word; meaningful for Verified (9000) and StatusWord only.
  std::uint16_t StatusWord;

  static KeypadOutcome Classify(LONG terminalResult);
};

// How one kind judges the outcome of one keypad operation.
struct KeypadRules {
  // The error of the reader's time-out (thrown with status word 0: give it a code).
  StatusWordError TimedOut;
  // The card's status word: a meaning of Refused is a PIN the card did not accept (false),
  // every other word but success is thrown.
  const StatusWordTable& StatusWords = StatusWordTable::Iso();
};

// The reader's time-out as its own error without a recorded source; every status word but 9000 is
// thrown as the ISO table says.
inline const KeypadRules kCommonKeypadRules{{RPC_E_TIMEOUT, msg::kPinPadTimeout}};

// True when the card accepted the PIN, false when the entry ended without one (or the rules count
// the status word as a refusal); throws the error the rules give otherwise.
bool AcceptKeypadOutcome(const KeypadOutcome& outcome, const KeypadRules& rules);
inline bool AcceptKeypadOutcome(LONG terminalResult, const KeypadRules& rules) {
  return AcceptKeypadOutcome(KeypadOutcome::Classify(terminalResult), rules);
}

} // namespace zev::cards
