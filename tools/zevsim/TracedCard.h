// A virtual card whose every command and answer is appended to a trace file, the data of PIN
// commands masked, so that a client's conversation with the card can be read afterwards.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "sim/VirtualCard.h"
#include "terminals/common/ApduTrace.h"

namespace zev::tools {

class TracedCard : public sim::VirtualCard {
public:
  // Opens path for appending (created with mode 0600, never through a symbolic link); throws
  // std::runtime_error when it cannot.
  TracedCard(std::unique_ptr<sim::VirtualCard> card, const std::string& path);
  ~TracedCard() override;

  sim::Bytes Atr() const override { return card_->Atr(); }
  void Reset() override;
  sim::Bytes Transmit(const sim::Bytes& command) override;

private:
  std::unique_ptr<sim::VirtualCard> card_;
  std::unique_ptr<std::streambuf> buffer_;
  std::unique_ptr<std::ostream> out_;
  siblings::ApduTrace trace_;
};

} // namespace zev::tools
