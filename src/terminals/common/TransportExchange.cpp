/*
 * Calls transmit in a loop until the card gives a final status, rewriting the command for each
 * round and collecting the data of partial answers.
 */
#include "terminals/common/TransportExchange.h"

namespace zev::siblings {

namespace {

constexpr int kMaxTransportRounds = 32;

} // namespace

LONG StatusWordOf(const crypto::SecureBytes& answer) {
  return static_cast<LONG>((answer[answer.size() - 2] << 8) | answer[answer.size() - 1]);
}

crypto::SecureBytes TransportExchange(const crypto::SecureBytes& command, const TransmitFunction& transmit) {
  crypto::SecureBytes current = command;
  crypto::SecureBytes collected;
  for (int round = 0;; ++round) {
    crypto::SecureBytes answer = transmit(current);
    std::uint8_t sw1 = answer[answer.size() - 2];
    std::uint8_t sw2 = answer[answer.size() - 1];
    // False in the 32nd round, so a 61xx or 6Cxx arriving then is returned as it stands.
    bool mayRetry = round + 1 < kMaxTransportRounds;
    if (mayRetry && sw1 == 0x61) {
      // The intermediate status word is dropped so that the data parts join without a gap.
      collected.insert(collected.end(), answer.begin(), answer.end() - 2);
      current = crypto::SecureBytes{0x00, 0xC0, 0x00, 0x00, sw2};
      continue;
    }
    if (mayRetry && sw1 == 0x6C) {
      // Case 1 and 3 commands gain an Le, case 2 and 4 get theirs replaced.
      std::size_t size = current.size();
      // With Lc 02, a command of 7 bytes (5 + 2) lacks Le and one of 8 bytes has it.
      bool hasLe = size == 5 || (size > 5 && size == 6u + current[4]);
      bool lacksLe = size == 4 || (size > 5 && size == 5u + current[4]);
      if (hasLe) {
        current.back() = sw2;
        continue;
      }
      if (lacksLe) {
        current.push_back(sw2);
        continue;
      }
    }
    // A command whose length fits neither form also ends here, with its 6Cxx passed on.
    collected.insert(collected.end(), answer.begin(), answer.end());
    return collected;
  }
}

} // namespace zev::siblings
