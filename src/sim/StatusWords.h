// The ISO/IEC 7816-4 status words the virtual cards answer with.
#pragma once

#include <cstdint>

namespace zev::sim::sw {

inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kTransportPin = 0x6400; // correct PIN, but still the transport PIN
inline constexpr std::uint16_t kMemoryFailure = 0x6581;
inline constexpr std::uint16_t kEndOfFile = 0x6282; // fewer bytes than Le before the end
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kLogicalChannel = 0x6881;
inline constexpr std::uint16_t kSecureMessaging = 0x6882;
inline constexpr std::uint16_t kLastOfChainExpected = 0x6883;
inline constexpr std::uint16_t kChainingUnsupported = 0x6884;
inline constexpr std::uint16_t kIncompatibleFile = 0x6981;
inline constexpr std::uint16_t kSecurityStatus = 0x6982;
inline constexpr std::uint16_t kBlocked = 0x6983;
inline constexpr std::uint16_t kConditionsOfUse = 0x6985;
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t kWrongOffset = 0x6B00;
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;

// The low nibble of 63Cx carries the count: 3 tries left give 63C3, none left gives 63C0. The mask
// keeps a larger count from spilling into the fixed part of the word, so the number is true up to
// 15.
inline constexpr std::uint16_t WrongPin(unsigned triesLeft) {
  return 0x63C0 | (triesLeft & 0x0F);
}
// SW2 tells the reader which Le to repeat the command with: 8 available bytes give 6C08. Exactly
// 256 give 6C00, which matches a short Le, where 00 stands for 256; above that the upper bits are
// lost.
inline constexpr std::uint16_t WrongLe(std::size_t available) {
  return static_cast<std::uint16_t>(0x6C00 | (available & 0xFF));
}

} // namespace zev::sim::sw
