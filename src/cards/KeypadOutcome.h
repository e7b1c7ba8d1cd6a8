// What a PIN entry on the reader's keypad came to, and how a card kind turns that into its result
// or error. SecureVerify and ExecuteReaderCommand return either one of the reader's own outcomes
// (kZevPinEntryTimeout, kZevPinEntryCancelled) or the card's status word for the command the
// reader completed.
#pragma once

#include <span>

#include <windows.h>

#include "errors/Messages.h"

namespace zev::cards {

enum class KeypadResult { Verified, Cancelled, TimedOut, StatusWord };

struct KeypadOutcome {
  KeypadResult Result;
  // The card's status word; meaningful for Verified (9000) and StatusWord only.
  LONG StatusWord;

  static KeypadOutcome Classify(LONG terminalResult);
};

// One error a kind throws for an outcome; SourcePath null records no source.
struct KeypadError {
  HRESULT Code;
  UINT MessageId;
  const char* SourcePath = nullptr;
  int Line = 0;

  [[noreturn]] void Throw() const;
};

struct KeypadStatusWordError {
  LONG StatusWord;
  KeypadError Error;
};

// How one kind judges the outcome of one keypad operation.
struct KeypadRules {
  KeypadError TimedOut;
  // Status words the kind judges itself, checked before the others.
  std::span<const KeypadStatusWordError> CardErrors = {};
  // When set, any other status word counts as a PIN the card did not accept (false) instead of
  // being thrown as CardChannel::ThrowStatusWordError does.
  bool OtherStatusWordsRefuse = false;
};

// The reader's time-out as its own error without a recorded source; every status word but 9000 is
// thrown as CardChannel::ThrowStatusWordError does.
inline constexpr KeypadRules kCommonKeypadRules{{RPC_E_TIMEOUT, msg::kPinPadTimeout}};

// True when the card accepted the PIN, false when the entry ended without one (or the rules count
// the status word as a refusal); throws the error the rules give otherwise.
bool AcceptKeypadOutcome(const KeypadOutcome& outcome, const KeypadRules& rules);
inline bool AcceptKeypadOutcome(LONG terminalResult, const KeypadRules& rules) {
  return AcceptKeypadOutcome(KeypadOutcome::Classify(terminalResult), rules);
}

} // namespace zev::cards
