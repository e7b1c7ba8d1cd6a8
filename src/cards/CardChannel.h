// The APDU exchange a card object uses to reach the card terminal of its owner. Commands and
// responses are hexadecimal text; the status word travels separately.
#pragma once

#include <string>
#include <string_view>

#include <zev/zevterminal.h>

namespace zev::cards {

class CardChannel {
public:
  // The owner's current terminal; throws svCOM::Error(E_UNEXPECTED, message 3) when there is none.
  // Card kinds query it for IZEVCardTerminalPinPad and IZEVCardTerminalControl.
  virtual IZEVCardTerminal& Terminal() = 0;

  // ExecuteCommand on the terminal: returns the status word and the response unjudged; a failed
  // HRESULT is thrown as svCOM::ErrorInfo with the terminal's error information.
  LONG Exchange(std::string_view hexCommand, std::string& hexResponse);
  // Exchange, accepting only 9000 and 61xx; every other status word is thrown.
  std::string Transmit(std::string_view hexCommand);
  // Throws svCOM::Error with 0x80040000 | sw and the message the status word calls for.
  [[noreturn]] static void ThrowStatusWordError(LONG sw);

protected:
  ~CardChannel() = default;
};

} // namespace zev::cards
