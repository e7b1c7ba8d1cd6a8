// Text of the command line (UTF-8) as a kind of card stores it: Latin-1 on GD and Orlanet cards,
// Windows-1252 on ZKA cards.
#pragma once

#include <string>

#include "sim/VirtualCard.h"

namespace zev::tools {

// The name of the character set a card of the kind stores its texts in.
const char* CardCharsetName(sim::CardKind kind);

// utf8 in the kind's character set. Throws std::invalid_argument naming `field` for text that is
// not UTF-8 or has a character the card cannot store.
std::string ToCardText(const std::string& utf8, sim::CardKind kind, const std::string& field);

} // namespace zev::tools
