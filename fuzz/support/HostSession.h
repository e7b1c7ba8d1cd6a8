// What a host does with a security module object, in one fixed order, so the hostile-terminal
// target and the seed recorder drive the module alike: authentication (typed PIN, or keypad when
// the registry setting says so), every get_Parameter and get_KeyAttribute, the key operations,
// contact changes with the given texts, a PIN change and a second authentication.
#pragma once

#include <string>
#include <vector>

#include <zev/zevsecurity.h>

namespace zev::fuzz {

inline constexpr std::size_t kSessionTexts = 15;

// Bit 0 keypad, bit 1 the terminal has a keypad, bit 2 the terminal starts closed, bit 3 no
// security medium ID, bit 4 the new PIN is entered at the reader.
struct SessionFlags {
  explicit SessionFlags(unsigned value) : bits(value) {}
  bool Keypad() const { return bits & 1; }
  bool TerminalHasPinPad() const { return bits & 2; }
  bool TerminalClosed() const { return bits & 4; }
  bool NoMediaId() const { return bits & 8; }
  bool NewPinOnReader() const { return bits & 16; }
  unsigned bits;
};

// Writes the keypad setting to the current user's hive when it differs from the last one written.
void SetKeypadSetting(bool keypad);

// Runs the session; check is called with every HRESULT.
void RunHostSession(IZEVSecurity4& security, SessionFlags flags, const std::vector<std::u16string>& texts,
                    void (*check)(HRESULT));

} // namespace zev::fuzz
