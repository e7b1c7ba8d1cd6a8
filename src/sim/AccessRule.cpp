#include "sim/AccessRule.h"

#include <cstdio>
#include <stdexcept>

namespace zev::sim {

std::string AccessRule::ToText() const {
  switch (kind) {
  case Kind::Always:
    return "always";
  case Kind::Never:
    return "never";
  case Kind::Pin:
    break;
  }
  char text[8];
  std::snprintf(text, sizeof text, "pin %02X", pinReference);
  return text;
}

AccessRule AccessRule::FromText(const std::string& text) {
  if (text == "always")
    return Always();
  if (text == "never")
    return Never();
  unsigned reference = 0;
  char rest = 0;
  if (text.size() == 6 && std::sscanf(text.c_str(), "pin %2x%c", &reference, &rest) == 1)
    return Pin(static_cast<std::uint8_t>(reference));
  throw std::invalid_argument("unknown access rule '" + text + "'");
}

} // namespace zev::sim
