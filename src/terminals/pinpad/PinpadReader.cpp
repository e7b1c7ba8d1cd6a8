/*
 * Serves the card side of the channel. PinpadListener prepares the socket and hands out
 * connections of permitted users; PinpadReader turns one request message into one answer message.
 * Commands go straight through ToCard, while a PIN structure takes the longer way through
 * EnterPin: parse it, collect the entries from the keypad, check them, build the command and only
 * then call ToCard. The two classes share no state, and neither reads or writes frames itself.
 */
#include "terminals/pinpad/PinpadReader.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "terminals/common/KeypadRequest.h"
#include "zev/Hex.h"

namespace zev::sim::pinpad {

namespace {

using siblings::KeypadRequest;

// Stand in for a card's response when EnterPin ends early. They travel in Answer frames, not
// Refused ones, as the structure itself was accepted.
const std::vector<std::uint8_t> kTimedOut{0x64, 0x00};
const std::vector<std::uint8_t> kCancelled{0x64, 0x01};
const std::vector<std::uint8_t> kMismatch{0x64, 0x02};
const std::vector<std::uint8_t> kBadLength{0x64, 0x03};
// The bit of confirmPin that asks for the new PIN twice. Whether the old PIN is entered is taken
// from PinsEntered, not from this field.
constexpr std::uint8_t kConfirmNew = 0x01;

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// True for an empty PIN as well; its length is left to KeypadRequest::Check.
bool Digits(const crypto::SecureString& pin) {
  return std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entries a request takes, as the keypad's prompt names them.
std::vector<const char*> EntryNames(const KeypadRequest& request) {
  if (request.kind == KeypadRequest::Kind::Verify)
    return {"PIN"};
  // The order matters: EnterPin compares the last two entries, so the repetition must directly
  // follow the new PIN. With an old PIN and confirmation there are three names.
  std::vector<const char*> names;
  if (request.PinsEntered() == 2)
    names.push_back("bisherige PIN");
  names.push_back("neue PIN");
  if ((request.confirmPin & kConfirmNew) != 0)
    names.push_back("neue PIN wiederholen");
  return names;
}

} // namespace

PinpadReader::PinpadReader(VirtualCard& card, Keypad& keypad, std::chrono::seconds longest,
                           std::function<void(std::string_view)> notes)
    : card_(card), keypad_(keypad), longest_(longest), notes_(std::move(notes)) {}

void PinpadReader::Note(std::string_view line) const {
  // An empty std::function would throw when called, and notes are optional.
  if (notes_)
    notes_(line);
}

Message PinpadReader::Answer(const Message& request) {
  switch (request.type) {
  case Frame::PowerUp:
    card_.Reset();
    Note("power on");
    return {Frame::Answer, card_.Atr()};
  // Only noted: the card is reset at the next PowerUp, not here.
  case Frame::PowerDown:
    Note("power off");
    return {Frame::Answer, {}};
  case Frame::Transmit:
    return {Frame::Answer, ToCard(request.payload)};
  case Frame::Verify:
  case Frame::Modify: {
    bool refused = false;
    std::vector<std::uint8_t> answer = EnterPin(request, refused);
    return {refused ? Frame::Refused : Frame::Answer, std::move(answer)};
  }
  // Also catches Answer and Refused, which are replies and make no sense as requests.
  default:
    return {Frame::Refused, {}};
  }
}

std::vector<std::uint8_t> PinpadReader::ToCard(const std::vector<std::uint8_t>& command) {
  try {
    return card_.Transmit(command);
  } catch (const std::exception& e) {
    // The reader must answer; 6F00 is what a card says about an internal fault.
    Note(std::string("the card failed: ") + e.what());
    return {0x6F, 0x00};
  }
}

std::vector<std::uint8_t> PinpadReader::EnterPin(const Message& message, bool& refused) {
  const bool modify = message.type == Frame::Modify;
  std::optional<KeypadRequest> request = modify ? KeypadRequest::FromPinModifyStructure(message.payload)
                                                : KeypadRequest::FromPinVerifyStructure(message.payload);
  // A structure holds no PIN (the reader puts it in), so it may be shown.
  std::string structure;
  zev::hex::Encode(message.payload, std::back_inserter(structure));
  if (!request) {
    Note(std::string(modify ? "PIN_MODIFY_STRUCTURE" : "PIN_VERIFY_STRUCTURE") + " refused: " + structure);
    refused = true;
    return {};
  }
  Note(std::string(modify ? "keypad: MODIFY PIN DIRECT " : "keypad: VERIFY PIN DIRECT ") + structure);
  std::chrono::seconds timeout =
      request->timeoutSeconds == 0 ? kDefaultTimeout : std::chrono::seconds(request->timeoutSeconds);
  // The cap also applies to the default: a structure with 0 and a longest of 20 gives min(30, 20)
  // = 20 seconds. The result holds for each entry, not for all of them together.
  if (longest_.count() > 0)
    timeout = std::min(timeout, longest_);
  std::vector<crypto::SecureString> pins;
  for (const char* name : EntryNames(*request)) {
    Keypad::Entry entry = keypad_.Read(name, timeout);
    if (entry.outcome == Keypad::Outcome::TimedOut) {
      Note("keypad: time-out");
      return kTimedOut;
    }
    if (entry.outcome == Keypad::Outcome::Cancelled) {
      Note("keypad: cancelled");
      return kCancelled;
    }
    if (!Digits(entry.pin) || request->Check(entry.pin) != KeypadRequest::Fit::Fits) {
      Note("keypad: an entry outside the PIN's digits or length");
      return kBadLength;
    }
    pins.push_back(std::move(entry.pin));
  }
  // More entries than the command takes means that the last one is the repetition. It is removed
  // before CommandWith, which gets just the PINs that belong in the command.
  if (pins.size() > request->PinsEntered()) {
    const bool same = pins.back() == pins[pins.size() - 2];
    pins.pop_back();
    if (!same) {
      Note("keypad: the new PIN was not confirmed");
      return kMismatch;
    }
  }
  crypto::SecureBytes command = request->CommandWith(pins);
  // The card takes an ordinary vector, so the PIN leaves the self-wiping buffer for a moment.
  // ToCard turns a std::exception into 6F00, so Wipe still runs when the card fails that way.
  std::vector<std::uint8_t> plain(command.begin(), command.end());
  std::vector<std::uint8_t> answer = ToCard(plain);
  Wipe(plain);
  return answer;
}

PinpadListener::PinpadListener(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  // The path must leave room for its terminating zero: with a sun_path of 108 bytes, as on Linux,
  // 107 are the most.
  if (path_.empty() || path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("the socket path is empty or longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes: " + path_);
  // TrustedFolderOwner accepts a folder of whichever user; here it must belong to root or to this
  // process's user.
  const std::optional<uid_t> owner = TrustedFolderOwner(path_);
  if (!owner || (*owner != ::getuid() && *owner != 0))
    throw std::runtime_error("the folder of " + path_ +
                             " must be yours, and it and every folder above it changeable by "
                             "nobody but their owner (root or you), without symbolic links");
  struct stat st {};
  // bind fails on an existing name, so a socket left by this user is removed first. A file of
  // another kind or owner is kept and reported.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      throw std::runtime_error(path_ + " exists and is not a socket of yours");
    ::unlink(path_.c_str());
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::runtime_error(ErrnoText("socket"));
  // The mask makes bind create the socket file without rights for group and others. It applies to
  // the whole process, so it is put back at once.
  const mode_t saved = ::umask(0077);
  const int bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(saved);
  if (bound != 0 || ::listen(fd_, 4) != 0) {
    // The text is built before close, which could overwrite errno. The descriptor is closed here
    // because no destructor runs for an object whose constructor threw.
    const std::string reason = ErrnoText("cannot listen on " + path_);
    ::close(fd_);
    throw std::runtime_error(reason);
  }
}

PinpadListener::~PinpadListener() {
  ::close(fd_);
  // The name may meanwhile belong to something else, so it is looked at again and removed only if
  // it is a socket of this user.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
    ::unlink(path_.c_str());
}

// Blocks without a time limit. The caller owns the returned descriptor and must close it; notes
// must hold a function, as it is called without a test.
int PinpadListener::Accept(int stopFd, const std::function<void(std::string_view)>& notes) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error(ErrnoText("poll"));
    // Looked at first, so that a stop wins over a waiting connection.
    if ((fds[1].revents & POLLIN) != 0)
      return -1;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      continue;
    // A peer whose credentials cannot be read is refused like a foreign user, and the wait goes
    // on.
    const std::optional<uid_t> peer = PeerUser(client);
    if (peer && (*peer == 0 || *peer == ::getuid()))
      return client;
    notes("refused a connection of user " + (peer ? std::to_string(*peer) : std::string("?")));
    ::close(client);
  }
}

} // namespace zev::sim::pinpad
