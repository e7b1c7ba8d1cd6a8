// The transport status words of ISO/IEC 7816-4 as a terminal resolves them for its caller:
// 61xx fetches the rest with GET RESPONSE (the data are joined), 6Cxx sends the command again
// with Le = xx. The caller sees the final status word only.
#pragma once

#include <functional>

#include <windows.h>

#include <oleauto.h>

#include "base/SecureString.h"

namespace zev::siblings {

// Sends one command and returns the card's answer (data, SW1, SW2: at least two bytes).
using TransmitFunction = std::function<crypto::SecureBytes(const crypto::SecureBytes& command)>;

// Returns the joined data and the final SW1 SW2. A card that keeps answering 61xx or 6Cxx is
// given a bounded number of rounds; the last answer then counts as final.
crypto::SecureBytes TransportExchange(const crypto::SecureBytes& command, const TransmitFunction& transmit);

// SW1 SW2 of an answer as a number; the answer must hold at least two bytes.
LONG StatusWordOf(const crypto::SecureBytes& answer);

} // namespace zev::siblings
