// A short command APDU split into header, data and expected length (ISO/IEC 7816-4 cases 1 to 4).
#pragma once

#include <cstdint>
#include <optional>

#include <openssl/crypto.h>

#include "sim/VirtualCard.h"

namespace zev::sim {

struct CommandApdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  Bytes data;
  // Le as a number of bytes: a field of 00 means 256. Empty when the command has no Le field.
  std::optional<std::size_t> le;

  // VERIFY and CHANGE REFERENCE DATA carry PINs: the data are wiped when a command goes.
  ~CommandApdu() { OPENSSL_cleanse(data.data(), data.size()); }

  // nullopt for byte strings that are no short APDU: fewer than four bytes, Lc 00 (extended
  // lengths are not supported) or an Lc that disagrees with the number of bytes that follow.
  static std::optional<CommandApdu> Parse(const Bytes& command);
};

} // namespace zev::sim
