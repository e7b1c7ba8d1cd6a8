// zevsec's session with the module: the client's session on the terminal the command line chose,
// authenticated with a PIN from the PinReader (or on the keypad), with the contact slot of
// --contact checked against the card's slots.
#pragma once

#include <string>

#include "PinReader.h"
#include "client/ModuleSession.h"

namespace zev::tools {

struct SessionOptions {
  std::string reader;    // a PC/SC reader through the banking component
  std::string cardImage; // a virtual card image in the simulated terminal
  std::string contact;   // security media ID; empty: the card's default contact
  bool keypad = false;   // PIN on the reader's keypad (AuthenticateUI)
  bool pinStdin = false;
  std::string trace;     // the terminal's "Trace" file; empty: none
  std::string imageWait; // seconds the terminal waits for another holder of cardImage; empty: its default
};

class SecuritySession : public client::ModuleSession {
public:
  explicit SecuritySession(const SessionOptions& options);

  // Asks for the PIN (unless the keypad takes it) and authenticates; a refused PIN is a HostError.
  void Authenticate();
  void AuthenticateWith(const crypto::SecureString& pin);
  // Keypad (options.keypad): the reader asks for both PINs.
  void ChangePinOnReader();

  const PinReader& Pins() const { return pins_; }
  bool Keypad() const { return options_.keypad; }

private:
  // --contact beyond the card's slots is a usage error naming them: after an authentication that
  // accepted it, or one whose refusal of the slot leaves the card's default contact to ask.
  void CheckContactInRange(HRESULT result, const crypto::SecureString& pin);

  SessionOptions options_;
  PinReader pins_;
};

} // namespace zev::tools
