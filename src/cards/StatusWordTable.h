// What a status word means to the host, as tables: one ISO default and, per card kind, a table of
// its own rules that falls back to another (in the manner of a smart-card driver's own status
// word table over the ISO 7816-4 one). No status word is compared outside these tables.
#pragma once

#include <cstdint>
#include <span>

#include <windows.h>

#include "errors/Messages.h"

namespace zev::cards {

// The word of a command the card completed without any remark.
inline constexpr std::uint16_t kStatusCompleted = 0x9000;

enum class StatusMeaning {
  Success,
  WrongPin,        // the PIN was not accepted; the low nibble counts the tries left
  Blocked,         // the PIN or the card is blocked
  NotPersonalised, // conditions of use not satisfied
  CardError,
  Busy,         // the card is still working on the command: send it again
  TransportPin, // the card is still in its first-use (transport) state
  EndOfFile,    // fewer bytes than asked for before the end of the file
  Refused,      // a PIN the card did not accept, without any count
};

// The error a status word becomes. Code 0 stands for 0x80040000 | status word; a message of
// msg::kPinTriesLeft is given the tries left of the status word's low nibble. SourcePath null
// records no source.
struct StatusWordError {
  HRESULT Code = 0;
  UINT MessageId = msg::kCardError;
  const char* SourcePath = nullptr;
  int Line = 0;

  [[noreturn]] void Throw(std::uint16_t sw) const;
};

// Matches a status word sw with (sw & Mask) == Value; a rule with mask 0 matches every word.
struct StatusWordRule {
  std::uint16_t Value;
  std::uint16_t Mask;
  StatusMeaning Meaning;
  StatusWordError Error = {};
};

class StatusWordTable {
public:
  // The first matching rule counts; a word no rule matches goes to `fallback`, and one that no
  // table matches is a card error.
  StatusWordTable(std::span<const StatusWordRule> rules, const StatusWordTable* fallback = &Iso())
      : rules_(rules), fallback_(fallback) {}

  // 9000 and 61xx succeed; 63C0 and 6983 blocked, 63C1-63CF a wrong PIN with the tries left,
  // 6985 not personalised, everything else a card error; all with HRESULT 0x80040000 | sw.
  static const StatusWordTable& Iso();

  StatusMeaning MeaningOf(std::uint16_t sw) const;
  bool Succeeded(std::uint16_t sw) const { return MeaningOf(sw) == StatusMeaning::Success; }
  [[noreturn]] void Throw(std::uint16_t sw) const;
  // Throws unless the status word means success.
  void Check(std::uint16_t sw) const {
    if (!Succeeded(sw))
      Throw(sw);
  }

private:
  struct Found {
    StatusMeaning Meaning;
    StatusWordError Error;
  };
  Found Find(std::uint16_t sw) const;

  std::span<const StatusWordRule> rules_;
  const StatusWordTable* fallback_;
};

} // namespace zev::cards
