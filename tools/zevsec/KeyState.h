// A key's state as zevsec shows it: the names of the states get_KeyAttribute gives in digits.
#pragma once

#include <string>

namespace zev::tools {

// "present" (7), "none" (8, and 0 of a key never loaded), "active" (16); other text unchanged.
std::string KeyStateName(const std::string& state);
// Whether the state says the card holds no such key.
bool KeyStateIsNone(const std::string& state);

} // namespace zev::tools
