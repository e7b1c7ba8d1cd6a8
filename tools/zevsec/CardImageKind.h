// The kind of a virtual card image as its file names it, read without opening the card, so that
// zevsec can refuse what the kind cannot do before it asks for a PIN.
#pragma once

#include <string>

namespace zev::tools {

// "Orlanet", "GD" or "ZKA" (the contact document's Type texts); empty when the file cannot be read
// or names no kind zevsec knows (the module then reports what is wrong with it).
std::string CardImageKind(const std::string& path);

} // namespace zev::tools
