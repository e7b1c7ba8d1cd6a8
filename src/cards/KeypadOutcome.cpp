/*
 * Sorts the result of a PIN entry on the reader into one of four outcomes, then turns that outcome
 * into true, false or an exception by the rules of the card kind.
 */
#include "cards/KeypadOutcome.h"

#include <zev/zevterminal.h>

#include "cards/CardData.h"

namespace zev::cards {

KeypadOutcome KeypadOutcome::Classify(LONG terminalResult) {
  // The reader's own outcomes are tested before the range check, so their values need not look
  // like status words.
  if (terminalResult == kZevPinEntryTimeout)
    return {KeypadResult::TimedOut, 0};
  if (terminalResult == kZevPinEntryCancelled)
    return {KeypadResult::Cancelled, 0};
  // A reader's answer outside the status words is no word the card could have given.
  if (terminalResult < 0 || terminalResult > 0xFFFF)
    ThrowCardDataError();
  const auto sw = static_cast<std::uint16_t>(terminalResult);
  return {sw == kStatusCompleted ? KeypadResult::Verified : KeypadResult::StatusWord, sw};
}

bool AcceptKeypadOutcome(const KeypadOutcome& outcome, const KeypadRules& rules) {
  switch (outcome.Result) {
  case KeypadResult::Verified:
    return true;
  case KeypadResult::Cancelled:
    return false;
  case KeypadResult::TimedOut:
    rules.TimedOut.Throw(0);
  case KeypadResult::StatusWord:
    break;
  }
  // A refused PIN is reported like a cancelled entry, as false.
  if (rules.StatusWords.MeaningOf(outcome.StatusWord) == StatusMeaning::Refused)
    return false;
  rules.StatusWords.Throw(outcome.StatusWord);
}

} // namespace zev::cards
