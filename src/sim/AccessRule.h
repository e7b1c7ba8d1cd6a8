// Who may read or update a file: anyone, nobody, or whoever presented a PIN.
#pragma once

#include <cstdint>
#include <string>

namespace zev::sim {

struct AccessRule {
  enum class Kind { Always, Never, Pin };
  Kind kind = Kind::Always;
  std::uint8_t pinReference = 0; // as P2 of VERIFY: bit 8 set for a PIN of the file's own DF

  static AccessRule Always() { return {Kind::Always, 0}; }
  static AccessRule Never() { return {Kind::Never, 0}; }
  static AccessRule Pin(std::uint8_t reference) { return {Kind::Pin, reference}; }

  // "always", "never" or "pin 90".
  std::string ToText() const;
  // Throws std::invalid_argument for any other text.
  static AccessRule FromText(const std::string& text);
};

} // namespace zev::sim
