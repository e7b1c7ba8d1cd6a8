// What a card tells about itself before any PIN: the reader it is in, its kind and its number
// (the card identification the module calls CID). Read through the banking component's terminal
// with the card layer's own detection, so that the token knows which card it has before the
// module presents a PIN to it: a PIN is never tried on a card the user did not mean.
#pragma once

#include <string>

namespace zev::hosts::aqbanking {

struct ProbedCard {
  std::string reader;
  std::string kind; // "Orlanet", "GD" or "ZKA"; empty: a card of no kind the module knows
  std::string number;
};

// reader empty: the reader the banking component picks (its setting, else the first reader that
// holds a card, waiting for one as its terminal does). Throws ModuleError when there is no
// reader, no card or no PC/SC service. The card is released again before this returns.
ProbedCard ProbeCard(const std::string& reader);

} // namespace zev::hosts::aqbanking
