/*
 * Links one card to vpcd over TCP and handles its messages one by one on the calling thread.
 * Connect has to succeed before Serve, which then repeats the same cycle: wait, read a length and
 * its payload, pass it to the card, send the answer. Both work on socket_, where -1 means no
 * connection. Both also watch the caller's stopFd but never read from it, so a stop request stays
 * pending until the caller clears it. The card is held by reference and must outlive the bridge.
 */
#include "sim/VpcdBridge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zev/ReceiveExact.h>

namespace zev::sim {

namespace {

constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kGetAtr = 0x04;
constexpr std::chrono::milliseconds kRetryPause{100};

// True when fd became readable within the wait (or the wait is over with nothing to read: false).
bool Readable(int fd, std::chrono::milliseconds wait) {
  // Without a descriptor, poll on nothing serves as a sleep, so Connect still pauses between
  // rounds instead of spinning. The wait must be positive here because poll takes a negative
  // timeout as endless.
  if (fd < 0) {
    if (wait.count() > 0)
      ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

VpcdBridge::VpcdBridge(VirtualCard& card, std::string host, std::uint16_t port,
                       std::function<void(std::string_view)> notes)
    : card_(card), host_(std::move(host)), port_(port), notes_(std::move(notes)) {}

VpcdBridge::~VpcdBridge() {
  Close();
}

void VpcdBridge::Close() noexcept {
  // socket_ becomes -1 before the descriptor is closed, so a repeated Close, such as the
  // destructor's after Serve, cannot hit a number that has since been reused.
  if (socket_ >= 0)
    ::close(std::exchange(socket_, -1));
}

void VpcdBridge::Note(std::string_view line) const {
  if (notes_)
    notes_(line);
}

bool VpcdBridge::Connect(std::chrono::milliseconds timeout, int stopFd) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port_);
  if (int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error("cannot resolve " + host_ + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  // The clock starts after the name is resolved, so a slow lookup does not use up the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0)
        throw std::runtime_error(ErrnoText("socket"));
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socket_ = fd;
        return true;
      }
      // Saved because close may overwrite errno, which the test and the message below still need.
      int error = errno;
      ::close(fd);
      // These errors can pass once vpcd or the network is up, so the next address is tried;
      // anything else ends the attempt at once.
      if (error != ECONNREFUSED && error != ECONNRESET && error != ENETUNREACH && error != EADDRNOTAVAIL) {
        errno = error;
        throw std::runtime_error(ErrnoText("connect"));
      }
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after a full round, so even a timeout of zero tries each address once. The cast cuts
    // off fractions: 0.6 ms left counts as 0.
    if (left.count() <= 0)
      return false;
    // The pause is spent watching stopFd, so a stop ends it early. With 30 ms left it lasts 30 ms,
    // not 100.
    if (Readable(stopFd, std::min(left, kRetryPause)))
      return false;
  }
}

bool VpcdBridge::ReadExact(std::uint8_t* data, std::size_t size) {
  // Serve takes false as the end of the connection, whether it falls between messages or inside
  // one.
  return ReceiveExact(socket_, data, size, [this] {
    RearmQuickAck();
    return true;
  });
}

void VpcdBridge::RearmQuickAck() const noexcept {
  // vpcd writes the length and the command as two segments and waits for the first one's
  // acknowledgement before sending the second; a delayed acknowledgement here would stall every
  // command by some 40 ms. The kernel leaves quick-ack mode on its own, so set it before every
  // receive. A failure only costs time.
  int one = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void VpcdBridge::Send(const Bytes& payload) {
  // The length field has 16 bits: 65536 bytes would be announced as 0 and their contents read as
  // further messages.
  if (payload.size() > 0xFFFF)
    throw std::runtime_error("answer too long for vpcd");
  // Length and payload share one buffer, so they need no separate sends. An answer of 258 bytes
  // starts with 01 02.
  Bytes message{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  message.insert(message.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  while (sent < message.size()) {
    // send may take only part of the buffer, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL makes a closed peer show up as an error, and so as an exception, where SIGPIPE
    // would by default end the process.
    ssize_t n = ::send(socket_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error(ErrnoText("send"));
    sent += static_cast<std::size_t>(n);
  }
}

VpcdBridge::Outcome VpcdBridge::Serve(int stopFd) {
  if (socket_ < 0)
    throw std::logic_error("VpcdBridge::Serve without a connection");
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error(ErrnoText("poll"));
    // Looked at first, so a stop wins over a command that arrived at the same moment. It is
    // noticed only between messages; a command already being handled is finished and answered.
    if (stopFd >= 0 && (fds[1].revents & POLLIN)) {
      Close();
      return Outcome::Stopped;
    }
    std::uint8_t header[2];
    if (!ReadExact(header, 2)) {
      Close();
      return Outcome::Disconnected;
    }
    // The header 01 05 announces 261 bytes; two bytes limit the buffer to 65535.
    Bytes payload(static_cast<std::size_t>((header[0] << 8) | header[1]));
    if (!ReadExact(payload.data(), payload.size())) {
      Close();
      return Outcome::Disconnected;
    }
    if (payload.empty())
      continue;
    if (payload.size() == 1) {
      switch (payload[0]) {
      // The card is not touched here; its state is cleared by the Reset that the next power on
      // brings.
      case kPowerOff:
        Note("power off");
        break;
      case kPowerOn:
      case kReset:
        card_.Reset();
        Note(payload[0] == kPowerOn ? "power on" : "reset");
        break;
      case kGetAtr:
        Send(card_.Atr());
        break;
      default:
        Note("unknown control code " + std::to_string(payload[0]) + " ignored");
      }
      continue;
    }
    Bytes answer;
    // Only Transmit is covered: a failure in Send concerns the connection, so it leaves Serve
    // instead of being answered with 6F00.
    try {
      answer = card_.Transmit(payload);
    } catch (const std::exception& e) {
      // The reader must get an answer; 6F00 is what a card says about an internal fault.
      Note(std::string("the card failed: ") + e.what());
      answer = {0x6F, 0x00};
    }
    // Commands and answers may carry a PIN.
    OPENSSL_cleanse(payload.data(), payload.size());
    Send(answer);
    // Wiped only now because Send still needed it. A plain memset on a buffer about to be
    // destroyed may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(answer.data(), answer.size());
  }
}

} // namespace zev::sim
