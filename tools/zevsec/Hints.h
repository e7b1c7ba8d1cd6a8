// What zevsec tells a user to do about a failed command: one table of hints, each row naming the
// cause it recognises (the HRESULT's cause, a part of the description, what the command line
// asked for), the first row that fits wins.
#pragma once

#include <string>

#include "HostError.h"

namespace zev::tools {

// What the command line said, as far as a hint depends on it.
struct HintContext {
  std::string command; // "verify", "contact set", ...
  bool virtualCard = false;
  bool keypad = false;
  bool root = false;
};

// The error's own hint where the thrower gave one, else the first row of the table that fits.
std::string HintFor(const HostError& error, const HintContext& context);

// The description a user reads: the module's German texts stay, a bare system text (such as
// "Access is denied.") gets the cause zevsec knows.
std::string DescriptionFor(const HostError& error, const HintContext& context);

} // namespace zev::tools
