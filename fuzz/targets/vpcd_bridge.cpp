// The vpcd protocol on arbitrary byte streams: the bridge serves a virtual card (of the kind the
// first byte names) to a peer on the loopback that sends the input and reads every answer, which
// must come framed. Covers the virtual cards' APDU handling on hostile commands as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/VirtualCard.h"
#include "sim/VpcdBridge.h"
#include "support/FuzzEnvironment.h"

using namespace zev::sim;

namespace {

// Stays below what the loopback buffers hold, so writing the whole input never blocks.
constexpr std::size_t kMaxInput = 16384;

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(address.sin_port);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

struct Images {
  Images() {
    const std::string folder = zev::fuzz::FuzzFolder();
    const CardKind kinds[] = {CardKind::Orlanet, CardKind::GD, CardKind::ZKA};
    for (int i = 0; i < 3; ++i) {
      NewCardOptions options;
      options.kind = kinds[i];
      options.contacts = {
          NewContact{"Bank", "280", "12030000", "USER1", "CUSTOMER1", 2, "hbci.example.de", "3000"}};
      pristine[i] = folder + "/pristine-" + CardKindName(kinds[i]) + ".json";
      CreateCardImage(pristine[i], options);
    }
    working = folder + "/served.json";
  }
  std::string pristine[3];
  std::string working;
};

// Reads framed answers until the bridge closes; false when a frame is cut short.
bool ReadAnswers(int fd) {
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t p = 0;
  while (p + 2 <= received.size())
    p += 2 + (static_cast<std::uint8_t>(received[p]) << 8 | static_cast<std::uint8_t>(received[p + 1]));
  return p == received.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Listener listener;
  static const Images images;
  if (size == 0 || size > kMaxInput)
    return 0;
  std::filesystem::copy_file(images.pristine[data[0] % 3], images.working,
                             std::filesystem::copy_options::overwrite_existing);
  const auto card = OpenCardImage(images.working);
  VpcdBridge bridge(*card, "127.0.0.1", listener.port);
  if (!bridge.Connect(std::chrono::milliseconds(1000), -1))
    std::abort();
  const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0)
    std::abort();
  bool framed = false;
  std::thread reader([&] { framed = ReadAnswers(peer); });
  ::send(peer, data + 1, size - 1, MSG_NOSIGNAL);
  ::shutdown(peer, SHUT_WR);
  const VpcdBridge::Outcome outcome = bridge.Serve(-1);
  reader.join();
  ::close(peer);
  if (outcome != VpcdBridge::Outcome::Disconnected || !framed)
    std::abort();
  return 0;
}
