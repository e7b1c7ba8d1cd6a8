// The channel between the PIN-pad reader's driver (inside pcscd) and the card side (`zevsim serve
// --pinpad`): a UNIX stream socket whose path the reader's DEVICENAME names ("unix:PATH"). The driver
// connects; each request is a frame of type, 4-byte big-endian length and payload, answered by one frame. The
// PIN never crosses it: the card side owns the keypad and puts the PIN into the command.
//
// Trust: every folder from / down to the socket's must be a real folder (no symbolic link) that
// only its owner can change, each owned by root or by the one user who owns the socket's folder;
// the peer's credentials (SO_PEERCRED) are checked on both ends: the driver accepts only that
// user as the card, the card side only root or itself as the reader.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zev::sim::pinpad {

enum class Frame : std::uint8_t {
  PowerUp = 0x01,   // answered with the ATR
  PowerDown = 0x02, // answered empty
  Transmit = 0x03,  // a command APDU, answered with the card's response
  Verify = 0x04,    // a PIN_VERIFY_STRUCTURE, answered with the card's response or 64xx
  Modify = 0x05,    // a PIN_MODIFY_STRUCTURE, likewise
  Answer = 0x80,
  Refused = 0x81, // a structure the reader cannot honour; nothing reached the card
};

struct Message {
  Frame type;
  std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t kMaxPayload = 65544;

// The owner every folder on the way to path may have besides root: the owner of path's own
// folder. Nothing when a folder is a symbolic link, missing, or writable by group or others.
std::optional<uid_t> TrustedFolderOwner(const std::string& path);

// The user on the other end of a connected UNIX socket.
std::optional<uid_t> PeerUser(int fd);

// Writes a whole frame; false when the connection broke. The payload buffer is not kept.
bool SendFrame(int fd, Frame type, const std::vector<std::uint8_t>& payload);
// Reads one frame, waiting at most timeoutMs (negative: no limit) and returning early, without
// a frame, when stopFd (if >= 0) becomes readable. Nothing on a time-out, a broken connection or
// a frame longer than kMaxPayload.
std::optional<Message> ReadFrame(int fd, int timeoutMs, int stopFd = -1);

// Wipes a buffer that may have carried a command with secret data.
void Wipe(std::vector<std::uint8_t>& bytes) noexcept;

} // namespace zev::sim::pinpad
