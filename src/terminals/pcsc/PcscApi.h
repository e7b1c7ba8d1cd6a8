// The PC/SC calls the terminal makes, behind an interface so tests can stand in for pcscd. Plain
// standard types only: pcsc-lite's own headers clash with the Windows subset and stay in
// PcscLibrary.cpp. Results are the PC/SC codes, which are HRESULTs of facility 0x10.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zev::banking {

using PcscContext = std::uintptr_t;
using PcscHandle = std::uintptr_t;

namespace pcsc {

inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInternalError = 0x80100001;
inline constexpr std::uint32_t kCancelled = 0x80100002;
inline constexpr std::uint32_t kInvalidHandle = 0x80100003;
inline constexpr std::uint32_t kInsufficientBuffer = 0x80100008;
inline constexpr std::uint32_t kUnknownReader = 0x80100009;
inline constexpr std::uint32_t kTimeout = 0x8010000A;
inline constexpr std::uint32_t kSharingViolation = 0x8010000B;
inline constexpr std::uint32_t kNoSmartcard = 0x8010000C;
inline constexpr std::uint32_t kProtoMismatch = 0x8010000F;
inline constexpr std::uint32_t kNotTransacted = 0x80100016;
inline constexpr std::uint32_t kReaderUnavailable = 0x80100017;
inline constexpr std::uint32_t kNoService = 0x8010001D;
inline constexpr std::uint32_t kServiceStopped = 0x8010001E;
inline constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;
inline constexpr std::uint32_t kUnresponsiveCard = 0x80100066;
inline constexpr std::uint32_t kUnpoweredCard = 0x80100067;
inline constexpr std::uint32_t kResetCard = 0x80100068;
inline constexpr std::uint32_t kRemovedCard = 0x80100069;

inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateUnknown = 0x0004;
inline constexpr std::uint32_t kStateUnavailable = 0x0008;
inline constexpr std::uint32_t kStateEmpty = 0x0010;
inline constexpr std::uint32_t kStatePresent = 0x0020;
inline constexpr std::uint32_t kStateMute = 0x0200;

inline constexpr std::uint32_t kProtocolT0 = 0x0001;
inline constexpr std::uint32_t kProtocolT1 = 0x0002;

inline constexpr std::uint32_t kLeaveCard = 0;
inline constexpr std::uint32_t kResetCardDisposition = 1;
inline constexpr std::uint32_t kUnpowerCard = 2;

} // namespace pcsc

struct ReaderState {
  std::string reader;
  std::uint32_t currentState = pcsc::kStateUnaware;
  std::uint32_t eventState = 0;
};

class PcscApi {
public:
  virtual ~PcscApi() = default;

  virtual std::uint32_t EstablishContext(PcscContext& context) = 0;
  virtual std::uint32_t ReleaseContext(PcscContext context) = 0;
  virtual std::uint32_t ListReaders(PcscContext context, std::vector<std::string>& readers) = 0;
  // Waits at most timeoutMs for a state other than each entry's currentState; fills eventState.
  virtual std::uint32_t GetStatusChange(PcscContext context, std::uint32_t timeoutMs,
                                        std::vector<ReaderState>& states) = 0;
  // Exclusive connection with one of the preferred protocols.
  virtual std::uint32_t Connect(PcscContext context, const std::string& reader,
                                std::uint32_t preferredProtocols, PcscHandle& card,
                                std::uint32_t& protocol) = 0;
  // A connection to the reader itself, with or without a card, for its control codes.
  virtual std::uint32_t ConnectDirect(PcscContext context, const std::string& reader, PcscHandle& handle) = 0;
  virtual std::uint32_t Disconnect(PcscHandle card, std::uint32_t disposition) = 0;
  virtual std::uint32_t Transmit(PcscHandle card, std::uint32_t protocol, const std::uint8_t* command,
                                 std::size_t size, std::vector<std::uint8_t>& answer) = 0;
  virtual std::uint32_t Control(PcscHandle card, std::uint32_t code, const std::uint8_t* in, std::size_t size,
                                std::vector<std::uint8_t>& out) = 0;

  // pcsc-lite.
  static std::shared_ptr<PcscApi> System();
};

} // namespace zev::banking
