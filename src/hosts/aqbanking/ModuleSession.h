// The security module as the crypt token uses it: the client's session on the reader the token
// names (through the banking component) or on the terminal the module fetches itself; the card is
// released for other programs (EjectICC) when the session ends.
#pragma once

#include <string>

#include "client/ModuleSession.h"

namespace zev::hosts::aqbanking {

class ModuleSession : public client::ModuleSession {
public:
  // readerName empty: the module takes the banking component's terminal at the first login.
  explicit ModuleSession(const std::string& readerName)
      : client::ModuleSession({.reader = readerName, .releaseCardAtEnd = true}) {}
};

} // namespace zev::hosts::aqbanking
