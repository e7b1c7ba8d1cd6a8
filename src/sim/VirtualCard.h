// A virtual chip card: answers command APDUs like the card it models and keeps its image on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zev::sim {

using Bytes = std::vector<std::uint8_t>;

enum class CardKind { Orlanet, GD, ZKA };

class VirtualCard {
public:
  virtual ~VirtualCard() = default;

  virtual CardKind Kind() const = 0;
  // The answer to reset the card gives at power-on.
  virtual Bytes Atr() const = 0;
  // Power-on: selected files, verified PINs and security environments are forgotten.
  virtual void Reset() = 0;
  // One command APDU (CLA INS P1 P2 [Lc data] [Le]); the result is the response data followed by
  // SW1 SW2. Malformed commands get the status word a real card gives, never an exception.
  virtual Bytes Transmit(const Bytes& command) = 0;
};

// Opens a card image; every change the card makes is written back to the file atomically.
// Throws std::runtime_error with a readable text when the file is missing or not a card image.
std::unique_ptr<VirtualCard> OpenCardImage(const std::string& path);

}  // namespace zev::sim
