// A PIN entry on the reader's keypad as PC/SC part 10 describes it: the card command the reader
// completes with the PIN and how the PIN is put into it. Built from SecureVerify's template and
// numbers or from a reader command (what the card kinds send); turned into and read back from
// PIN_VERIFY_STRUCTURE / PIN_MODIFY_STRUCTURE, byte by byte in the documented packed layout
// (multi-byte fields little-endian); and completed with the PINs typed, as a reader does it. The
// PC/SC terminal sends the structures, the simulated terminal and the virtual PIN-pad reader
// complete the command themselves, so all three accept the same requests.
//
// SecureVerify(template, n1, n2, n3), the numbers as the simulated terminal defines them:
//   n1  entry time-out in steps of 10 seconds (1..255; bTimerOut caps at 255 seconds);
//   n2  offset of the PIN in the data field;
//   n3  0: format-2 PIN block: bmFormatString byte units, PIN at n2 + 1, left, BCD; the length
//       nibble (4 bits at bit n2 * 8 + 4) and a block of Lc - n2 - 1 bytes (n2 at most 1);
//       1: characters: byte units, PIN at n2, left, ASCII, block Lc - n2 bytes (at most 15), no
//       length; the template's placeholder bytes stay where the PIN is shorter.
//   A template of the header alone gets Lc 00 and a block size of 0: the reader appends the PIN
//   and sets Lc to its length.
// Reader command (byte 0 the length of the rest; objects 50 display text, 52 command to
// perform: encoding (only 1, characters), time-out, maximum characters, CLA INS P1 P2 [Lc data]):
//   INS 20 a VERIFY as above with n3 = 1; INS 24 a modification: the data split into two equal
//   parts, the old PIN over the first, the new one over the second; without data Lc 00, block 0.
//   The new PIN is confirmed on the keypad.
// Every PIN is 4 to 14 digits (format 2) or 4 up to the room in the command (at most 12 without a
// data template, or the reader command's maximum).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <windows.h>

#include <oleauto.h>

#include "base/SecureString.h"

namespace zev::siblings {

class KeypadRequest {
public:
  enum class Kind { Verify, Modify };

  // Throw TerminalFailure E_INVALIDARG for a template or command they cannot express.
  static KeypadRequest FromVerifyTemplate(const std::vector<std::uint8_t>& commandTemplate, LONG n1, LONG n2,
                                          LONG n3);
  static KeypadRequest FromReaderCommand(const std::vector<std::uint8_t>& readerCommand);

  std::vector<std::uint8_t> PinVerifyStructure() const;
  std::vector<std::uint8_t> PinModifyStructure() const;

  // The reader's side: a structure as FEATURE_VERIFY_PIN_DIRECT / FEATURE_MODIFY_PIN_DIRECT get
  // it, the digits bounded by the reader's own PIN sizes (4 to 14), a PIN block size of 0 taken as
  // the room the template leaves. Nothing for one a reader cannot honour: lengths, offsets or the
  // PIN block outside the command template, a template whose Lc does not match, a reserved format.
  static std::optional<KeypadRequest> FromPinVerifyStructure(std::span<const std::uint8_t> structure);
  static std::optional<KeypadRequest> FromPinModifyStructure(std::span<const std::uint8_t> structure);

  enum class Fit { Fits, TooShort, TooLong, NotDigits };
  // Whether one PIN as typed fits the command: its length within the digits allowed, only digits
  // where they are packed as BCD or binary.
  Fit Check(const crypto::SecureString& pin) const;
  // The PINs typed on the keypad, in the order they are entered (Modify: the old one when
  // bConfirmPIN asks for it, then the new one).
  std::size_t PinsEntered() const noexcept;
  // The card command: the template with the PINs (each of which Check found fitting) put in place
  // and their lengths written; a template without data gets the PINs appended and Lc set.
  crypto::SecureBytes CommandWith(std::span<const crypto::SecureString> pins) const;

  Kind kind = Kind::Verify;
  std::vector<std::uint8_t> apdu;
  std::uint8_t timeoutSeconds = 0;
  std::uint8_t formatString = 0;
  std::uint8_t pinBlockString = 0;
  std::uint8_t pinLengthFormat = 0;
  std::uint8_t insertionOffsetOld = 0;
  std::uint8_t insertionOffsetNew = 0;
  std::uint8_t minDigits = 0;
  std::uint8_t maxDigits = 0;
  // bEntryValidationCondition and bConfirmPIN.
  std::uint8_t entryValidation = 0x02;
  std::uint8_t confirmPin = 0x03;
  // Of a reader command; one byte per character.
  std::string displayText;
};

} // namespace zev::siblings
