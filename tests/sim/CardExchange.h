// Sends hex commands to a virtual card and splits its answers, for the card tests.
#pragma once

#include <cstdint>
#include <string>

#include "sim/CardBytes.h"
#include "sim/VirtualCard.h"

namespace zev::sim::test {

struct Answer {
  Bytes data;
  std::uint16_t sw = 0;
};

inline Answer Send(VirtualCard& card, const std::string& hex) {
  Bytes response = card.Transmit(FromHex(hex));
  Answer answer;
  if (response.size() < 2)
    return answer;
  answer.sw = static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
  answer.data.assign(response.begin(), response.end() - 2);
  return answer;
}

inline Answer Send(VirtualCard& card, const std::string& header, const Bytes& data,
                   const std::string& le = "") {
  return Send(card, header + ToHex({static_cast<std::uint8_t>(data.size())}) + ToHex(data) + le);
}

} // namespace zev::sim::test
