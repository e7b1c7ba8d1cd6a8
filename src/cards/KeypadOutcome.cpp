#include "cards/KeypadOutcome.h"

#include <zev/zevterminal.h>

#include "cards/CardChannel.h"
#include "errors/svCOM.h"

namespace zev::cards {

KeypadOutcome KeypadOutcome::Classify(LONG terminalResult) {
  if (terminalResult == kZevPinEntryTimeout)
    return {KeypadResult::TimedOut, 0};
  if (terminalResult == kZevPinEntryCancelled)
    return {KeypadResult::Cancelled, 0};
  if (terminalResult == 0x9000)
    return {KeypadResult::Verified, terminalResult};
  return {KeypadResult::StatusWord, terminalResult};
}

void KeypadError::Throw() const {
  if (SourcePath)
    throw svCOM::Error(Code, MessageId, SourcePath, Line);
  throw svCOM::Error(Code, MessageId);
}

bool AcceptKeypadOutcome(const KeypadOutcome& outcome, const KeypadRules& rules) {
  switch (outcome.Result) {
  case KeypadResult::Verified:
    return true;
  case KeypadResult::Cancelled:
    return false;
  case KeypadResult::TimedOut:
    rules.TimedOut.Throw();
  case KeypadResult::StatusWord:
    break;
  }
  for (const KeypadStatusWordError& entry : rules.CardErrors)
    if (entry.StatusWord == outcome.StatusWord)
      entry.Error.Throw();
  if (rules.OtherStatusWordsRefuse)
    return false;
  CardChannel::ThrowStatusWordError(outcome.StatusWord);
}

} // namespace zev::cards
