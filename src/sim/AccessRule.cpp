/*
 * Converts access rules to and from the text used to store them. What ToText writes, FromText
 * reads back as the same rule.
 */
#include "sim/AccessRule.h"

#include <stdexcept>

#include <zev/Hex.h>

#include "sim/CardBytes.h"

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
  // One byte always gives two digits, so reference 5 becomes "pin 05" and keeps the length of six
  // that FromText demands.
  return "pin " + ToHex({pinReference});
}

AccessRule AccessRule::FromText(const std::string& text) {
  if (text == "always")
    return Always();
  if (text == "never")
    return Never();
  if (text.size() == 6 && text.starts_with("pin ")) {
    // For "pin 90" the digits 9 and 0 give 9 << 4 | 0, or 0x90. A bad digit falls through to the
    // exception.
    int high = hex::DigitValue(static_cast<unsigned char>(text[4]));
    int low = hex::DigitValue(static_cast<unsigned char>(text[5]));
    if (high >= 0 && low >= 0)
      return Pin(static_cast<std::uint8_t>(high << 4 | low));
  }
  throw std::invalid_argument("unknown access rule '" + text + "'");
}

} // namespace zev::sim
