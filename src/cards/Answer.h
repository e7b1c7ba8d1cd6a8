// A card's answer to one command: its data and status word. The data also stays in the spelling
// the terminal gave it, for the values the module hands on as the card's own hex text (the CID,
// signatures, deciphered blocks). Both are wiped when the answer goes: answers may carry secrets.
#pragma once

#include <cstdint>
#include <string>

#include "base/SecureString.h"
#include "crypto/HexCodec.h"

namespace zev::cards {

struct Answer {
  crypto::Bytes Data;
  std::uint16_t StatusWord = 0;
  std::string Text;

  Answer() = default;
  Answer(const Answer&) = default;
  Answer(Answer&&) noexcept = default;
  Answer& operator=(const Answer&) = default;
  Answer& operator=(Answer&&) noexcept = default;
  ~Answer() {
    crypto::Wipe(Data.data(), Data.size());
    crypto::Wipe(Text.data(), Text.size());
  }
};

} // namespace zev::cards
