// The APDU exchange a card object uses to reach the card terminal of its owner: the one place
// where commands become the terminal's hexadecimal text and its answers become bytes again.
#pragma once

#include <cstddef>

#include <zev/zevterminal.h>

#include "cards/Answer.h"
#include "cards/Command.h"
#include "cards/StatusWordTable.h"

namespace zev::cards {

// Where a card kind records the failure of a terminal call; none by default.
struct CallSite {
  const char* SourcePath = nullptr;
  int Line = 0;
};

class CardChannel {
public:
  // The owner's current terminal; throws svCOM::Error(E_UNEXPECTED, message 3) when there is none.
  virtual IZEVCardTerminal& Terminal() = 0;

  // ExecuteCommand on the terminal: the answer unjudged. A failed HRESULT is thrown as
  // svCOM::ErrorInfo with the terminal's error information; an answer that is not hex text of
  // whole bytes, or a status word outside 0000-FFFF, is a card error.
  Answer Exchange(const Command& command);
  // Exchange, throwing every status word that `statusWords` does not count as success.
  Answer Transmit(const Command& command, const StatusWordTable& statusWords = StatusWordTable::Iso());
  // READ BINARY of `length` bytes from `offset` of the current EF, in pieces of at most `piece`
  // bytes; each piece must come whole, and the range must lie within the offsets READ BINARY
  // can name.
  crypto::Bytes ReadBinaryRange(std::size_t offset, std::size_t length, std::size_t piece,
                                const StatusWordTable& statusWords = StatusWordTable::Iso());

  // PIN entry on the reader's keypad: SecureVerify of IZEVCardTerminalPinPad with the VERIFY
  // command whose PIN block the reader fills in, or a reader command of
  // IZEVCardTerminalControl. Both return the terminal's result for KeypadOutcome::Classify; a
  // failed call is thrown with the terminal's error information, recorded at `site` when given.
  // A terminal lacking the interface throws the query's code (the query sets no information);
  // kinds that must know before they address the card ask first with RequireInterface.
  void RequireInterface(REFIID iid, CallSite site = {});
  LONG SecureVerify(const Command& verifyTemplate, LONG n1, LONG n2, LONG n3, CallSite site = {});
  LONG ExecuteReaderCommand(ByteSpan readerCommand, CallSite site = {});

protected:
  ~CardChannel() = default;
};

} // namespace zev::cards
