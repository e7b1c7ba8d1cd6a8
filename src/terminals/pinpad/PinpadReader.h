// The card side of the virtual PIN-pad reader: the card in its slot and its keypad. Answers the
// driver's requests (PinpadChannel.h): power, commands, and the PIN entries of FEATURE_VERIFY_PIN_DIRECT
// and FEATURE_MODIFY_PIN_DIRECT, which it reads with the keypad codec, completes with the keypad's
// entries and sends to the card. Answers of a PIN entry, as a class-2 reader gives them:
//   the card's response         the command went to the card
//   64 00 / 64 01               no entry within the time-out / the cancel key
//   64 02                       the confirmation of the new PIN differs
//   64 03                       a PIN of other than digits, or outside the structure's lengths
//   Refused frame               a structure the reader cannot honour (nothing reached the card)
// The PINs are wiped after use and named in no note.
#pragma once

#include <functional>
#include <string_view>

#include "sim/VirtualCard.h"
#include "terminals/pinpad/Keypad.h"
#include "terminals/pinpad/PinpadChannel.h"

namespace zev::sim::pinpad {

class PinpadReader {
public:
  // An entry time-out of 0 in a structure stands for this one.
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  // longest (if not 0) caps each entry's time-out, as a reader's own limit does.
  PinpadReader(VirtualCard& card, Keypad& keypad, std::chrono::seconds longest = {},
               std::function<void(std::string_view)> notes = {});

  Message Answer(const Message& request);

private:
  std::vector<std::uint8_t> EnterPin(const Message& request, bool& refused);
  std::vector<std::uint8_t> ToCard(const std::vector<std::uint8_t>& command);
  void Note(std::string_view line) const;

  VirtualCard& card_;
  Keypad& keypad_;
  std::chrono::seconds longest_;
  std::function<void(std::string_view)> notes_;
};

// The listening end of the channel, at path: refuses a folder on the way that others could
// change, replaces only a stale socket of its own, and takes connections only from root or the
// serving user. Throws std::runtime_error with the reason.
class PinpadListener {
public:
  explicit PinpadListener(std::string path);
  ~PinpadListener();
  PinpadListener(const PinpadListener&) = delete;
  PinpadListener& operator=(const PinpadListener&) = delete;

  // The next connection of an accepted peer, or -1 once stopFd became readable.
  int Accept(int stopFd, const std::function<void(std::string_view)>& notes);

private:
  std::string path_;
  int fd_ = -1;
};

} // namespace zev::sim::pinpad
