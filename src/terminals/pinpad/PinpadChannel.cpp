/*
 * Frames messages over a stream socket and tells callers who owns its folder and who sits at the
 * other end. SendFrame puts type, length and payload into one buffer and writes it out; ReadFrame
 * takes them apart in two timed reads, header then payload, each waiting in WaitReadable so that a
 * stop descriptor can end it. No state is kept between calls.
 */
#include "terminals/pinpad/PinpadChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <zev/ReceiveExact.h>

namespace zev::sim::pinpad {

namespace {

// lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. With last set,
// whoever owns the folder is reported through lastOwner; otherwise lastOwner is not touched and
// may be null.
bool SafeFolder(const std::string& folder, uid_t owner, bool last, uid_t* lastOwner) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  if (last) {
    *lastOwner = st.st_uid;
    return true;
  }
  return st.st_uid == 0 || st.st_uid == owner;
}

bool WaitReadable(int fd, int timeoutMs, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const nfds_t count = stopFd >= 0 ? 2 : 1;
  for (;;) {
    const int n = ::poll(fds, count, timeoutMs);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    // A stop outranks data that is ready at the same moment.
    if (count == 2 && (fds[1].revents & POLLIN) != 0)
      return false;
    return true;
  }
}

bool ReadExact(int fd, std::uint8_t* data, std::size_t size, int timeoutMs, int stopFd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return ReceiveExact(fd, data, size, [&] {
    int wait = -1;
    if (timeoutMs >= 0) {
      // One deadline covers all waits of a call: with timeoutMs 10000 and 4000 ms gone, the next
      // wait gets 6000. Once it has passed, the wait is 0, which still finds bytes already there.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    return WaitReadable(fd, wait, stopFd);
  });
}

} // namespace

std::optional<uid_t> TrustedFolderOwner(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.back() == '/')
    return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  uid_t owner = 0;
  if (!SafeFolder(folder, 0, true, &owner))
    return std::nullopt;
  // Each folder above, from the root down: root's or the owner's, changeable by nobody else.
  for (std::size_t at = 0; at != std::string::npos && at < slash;) {
    // For /run/zev/pad.sock the loop checks / and then /run; /run/zev itself was checked before
    // it.
    const std::string above = at == 0 ? "/" : folder.substr(0, at);
    if (!SafeFolder(above, owner, false, nullptr))
      return std::nullopt;
    at = folder.find('/', at + 1);
  }
  return owner;
}

std::optional<uid_t> PeerUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool SendFrame(int fd, Frame type, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  // Reserved in full, so that appending does not reallocate and leave an unwiped copy of the
  // payload behind.
  frame.reserve(5 + payload.size());
  frame.push_back(static_cast<std::uint8_t>(type));
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(size >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  bool whole = true;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  Wipe(frame);
  return whole;
}

std::optional<Message> ReadFrame(int fd, int timeoutMs, int stopFd) {
  std::uint8_t header[5];
  if (!ReadExact(fd, header, sizeof header, timeoutMs, stopFd))
    return std::nullopt;
  const std::uint32_t size = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                             (std::uint32_t{header[3]} << 8) | header[4];
  // Checked before the buffer is allocated, so that the length a peer sends cannot demand more
  // than kMaxPayload bytes.
  if (size > kMaxPayload)
    return std::nullopt;
  // An unknown type byte passes here; PinpadReader::Answer refuses it.
  Message message{static_cast<Frame>(header[0]), std::vector<std::uint8_t>(size)};
  // The rest of a frame follows at once; a peer that stalls inside one is gone.
  if (size > 0 && !ReadExact(fd, message.payload.data(), size, 10000, stopFd)) {
    Wipe(message.payload);
    return std::nullopt;
  }
  return message;
}

void Wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty())
    ::explicit_bzero(bytes.data(), bytes.size());
}

} // namespace zev::sim::pinpad
