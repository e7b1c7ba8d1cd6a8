// Serves a virtual card to pcscd through the vpcd virtual reader. vpcd listens on a TCP port
// (35963 for the reader "Virtual PCD 00 00" of /etc/reader.conf.d/vpcd); the card side connects.
// Each message is a 2-byte big-endian length and the payload. A 1-byte payload is a control
// code: 0x00 power off, 0x01 power on, 0x02 reset, 0x04 get ATR (answered with the ATR); a
// longer payload is a command APDU, answered with response data and status word.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/VirtualCard.h"

namespace zev::sim {

class VpcdBridge {
public:
  static constexpr std::uint16_t kDefaultPort = 35963;

  enum class Outcome { Stopped, Disconnected };

  // notes receives one line per event worth telling a user (power on, a card that failed).
  VpcdBridge(VirtualCard& card, std::string host, std::uint16_t port,
             std::function<void(std::string_view)> notes = {});
  ~VpcdBridge();
  VpcdBridge(const VpcdBridge&) = delete;
  VpcdBridge& operator=(const VpcdBridge&) = delete;

  // Connects, trying again while nobody listens yet, until timeout or until stopFd becomes
  // readable. False when no connection came about; throws std::runtime_error on other errors.
  bool Connect(std::chrono::milliseconds timeout, int stopFd);
  // Answers vpcd until it closes the connection (Disconnected) or stopFd becomes readable
  // (Stopped). The connection is closed either way.
  Outcome Serve(int stopFd);

private:
  void Close() noexcept;
  bool ReadExact(std::uint8_t* data, std::size_t size);
  void RearmQuickAck() const noexcept;
  void Send(const Bytes& payload);
  void Note(std::string_view line) const;

  VirtualCard& card_;
  std::string host_;
  std::uint16_t port_;
  std::function<void(std::string_view)> notes_;
  int socket_ = -1;
};

} // namespace zev::sim
