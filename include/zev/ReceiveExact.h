// Exactly n bytes from a stream socket, for the channels between pcscd's drivers and zevsim.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zev {

// ready() runs before each receive and may refuse it (a time-out, a stop request): false then, and
// at the end of the stream or on an error.
template <typename Ready> bool ReceiveExact(int fd, std::uint8_t* data, std::size_t size, Ready ready) {
  while (size > 0) {
    if (!ready())
      return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace zev
