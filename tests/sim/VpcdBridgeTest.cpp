/*
 * Drives the bridge over a real loopback connection, with a small server in the test playing vpcd
 * and a card that echoes the INS byte. The server is built first because the bridge needs the port
 * the system gave it. Serve blocks, so the serving tests run it on a second thread and exchange
 * frames with it from the test thread. The future then delivers the outcome, which tells a hang-up
 * from a requested stop.
 */
#include "sim/VpcdBridge.h"

#include <future>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zev::sim {
namespace {

// Answers every APDU with its INS byte and 9000; counts power-ons.
class EchoCard final : public VirtualCard {
public:
  Bytes Atr() const override { return {0x3B, 0x88, 0x80, 0x01}; }
  void Reset() override { ++resets; }
  // Reads the second byte without a length check, so a test must send commands of at least two
  // bytes.
  Bytes Transmit(const Bytes& command) override { return {command[1], 0x90, 0x00}; }
  int resets = 0;
};

// The vpcd side: listens on an ephemeral loopback port and speaks the length-prefixed protocol.
class FakeVpcd {
public:
  // The port stays 0 for bind, which lets the system pick a free one; getsockname then reads back
  // which it was. Listening already starts here, so a client can connect before Accept is called.
  FakeVpcd() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~FakeVpcd() {
    Hangup();
    ::close(listener_);
  }
  void Accept() { peer_ = ::accept(listener_, nullptr, nullptr); }
  // Setting peer_ back to -1 keeps the destructor from closing the same descriptor again after a
  // test has hung up itself.
  void Hangup() {
    if (peer_ >= 0)
      ::close(peer_);
    peer_ = -1;
  }
  void Send(const Bytes& payload) {
    // The length goes first in two bytes, high byte first: a command of 5 bytes is sent as 00 05
    // and then the command.
    Bytes message{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    ASSERT_EQ(::send(peer_, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
  }
  // Returns an empty result for a closed connection, a cut-off frame and a frame of length zero
  // alike. MSG_WAITALL is needed because TCP may deliver a frame in pieces.
  Bytes Receive() {
    std::uint8_t header[2];
    if (::recv(peer_, header, 2, MSG_WAITALL) != 2)
      return {};
    Bytes payload((header[0] << 8) | header[1]);
    if (!payload.empty() &&
        ::recv(peer_, payload.data(), payload.size(), MSG_WAITALL) != ssize_t(payload.size()))
      return {};
    return payload;
  }

  std::uint16_t port = 0;

private:
  int listener_ = -1;
  int peer_ = -1;
};

TEST(VpcdBridgeTest, AnswersControlCodesAndApdusUntilVpcdHangsUp) {
  FakeVpcd vpcd;
  EchoCard card;
  VpcdBridge bridge(card, "127.0.0.1", vpcd.port);
  ASSERT_TRUE(bridge.Connect(std::chrono::seconds(5), -1));
  vpcd.Accept();
  auto served = std::async(std::launch::async, [&] { return bridge.Serve(-1); });

  // A frame of one byte is a control code. Only 04 is answered, with the ATR; a reply to 01 would
  // turn up in the next Receive and fail the comparison.
  vpcd.Send({0x01});
  vpcd.Send({0x04});
  EXPECT_EQ(vpcd.Receive(), (Bytes{0x3B, 0x88, 0x80, 0x01}));
  vpcd.Send({0x00, 0xB0, 0x00, 0x00, 0x0C});
  EXPECT_EQ(vpcd.Receive(), (Bytes{0xB0, 0x90, 0x00}));
  vpcd.Send({0x02});
  vpcd.Send({0x00});
  vpcd.Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
  EXPECT_EQ(vpcd.Receive(), (Bytes{0xA4, 0x90, 0x00}));
  // The answer just received shows that the codes sent before it have been handled. Read earlier,
  // the count could still be too low.
  EXPECT_EQ(card.resets, 2) << "power on and reset";

  vpcd.Hangup();
  EXPECT_EQ(served.get(), VpcdBridge::Outcome::Disconnected);
}

TEST(VpcdBridgeTest, StopsWhenAskedWhileIdle) {
  FakeVpcd vpcd;
  EchoCard card;
  VpcdBridge bridge(card, "127.0.0.1", vpcd.port);
  ASSERT_TRUE(bridge.Connect(std::chrono::seconds(5), -1));
  vpcd.Accept();
  // One byte in the pipe asks Serve to end while the connection is still up, so the outcome must
  // be Stopped and not Disconnected.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  auto served = std::async(std::launch::async, [&] { return bridge.Serve(stop[0]); });
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_EQ(served.get(), VpcdBridge::Outcome::Stopped);
  // The bridge object still exists at this point, so it is Serve that has closed the connection,
  // not the destructor.
  EXPECT_TRUE(vpcd.Receive().empty()) << "the bridge closed its end";
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(VpcdBridgeTest, ConnectGivesUpWhenNobodyListens) {
  // Borrows a port number from a listener that is closed again before the attempt, so nobody
  // should be listening there.
  std::uint16_t port;
  {
    FakeVpcd closed;
    port = closed.port;
  }
  EchoCard card;
  VpcdBridge bridge(card, "127.0.0.1", port);
  EXPECT_FALSE(bridge.Connect(std::chrono::milliseconds(300), -1));
}

} // namespace
} // namespace zev::sim
