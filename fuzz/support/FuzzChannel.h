// The card channel a card object gets in the card-kind targets: it reaches the fuzz terminal only.
#pragma once

#include "cards/CardChannel.h"

namespace zev::fuzz {

class FuzzChannel final : public cards::CardChannel {
public:
  explicit FuzzChannel(IZEVCardTerminal& terminal) : terminal_(terminal) {}
  ~FuzzChannel() = default;

  IZEVCardTerminal& Terminal() override { return terminal_; }

private:
  IZEVCardTerminal& terminal_;
};

} // namespace zev::fuzz
