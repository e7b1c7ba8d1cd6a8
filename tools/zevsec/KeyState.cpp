/*
 * Compares states as decimal text, so nothing is parsed and an unknown or malformed state still
 * reaches the user as it came.
 */
#include "KeyState.h"

#include <zev/zevsecurity.h>

namespace zev::tools {

bool KeyStateIsNone(const std::string& state) {
  return state == std::to_string(kKeyStateNone) || state == "0";
}

std::string KeyStateName(const std::string& state) {
  if (state == std::to_string(kKeyStatePresent))
    return "present";
  if (KeyStateIsNone(state))
    return "none";
  if (state == std::to_string(kKeyStateActive))
    return "active";
  return state;
}

} // namespace zev::tools
