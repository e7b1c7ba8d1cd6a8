// An ISO/IEC 7816-4 command APDU as a value, and the commands the card kinds send. Lc is computed
// from the data: one byte up to 255 data bytes, else the extended form 00 HH LL (and Le in two
// bytes). CardChannel is the one place that turns a command into the terminal's hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "base/SecureString.h"

namespace zev::cards {

namespace ins {
inline constexpr std::uint8_t kVerify = 0x20;
inline constexpr std::uint8_t kManageSecurityEnvironment = 0x22;
inline constexpr std::uint8_t kChangeReferenceData = 0x24;
inline constexpr std::uint8_t kPerformSecurityOperation = 0x2A;
inline constexpr std::uint8_t kGenerateKeyPair = 0x46;
inline constexpr std::uint8_t kGetChallenge = 0x84;
inline constexpr std::uint8_t kInternalAuthenticate = 0x88;
inline constexpr std::uint8_t kSelect = 0xA4;
inline constexpr std::uint8_t kReadBinary = 0xB0;
inline constexpr std::uint8_t kReadRecord = 0xB2;
inline constexpr std::uint8_t kUpdateBinary = 0xD6;
inline constexpr std::uint8_t kUpdateRecord = 0xDC;
} // namespace ins

// The highest offset READ BINARY and UPDATE BINARY can name in P1-P2 (bit 16 marks an SFI).
inline constexpr std::size_t kMaxBinaryOffset = 0x7FFF;
// Le 256: the short Le byte 00, "as many as there are".
inline constexpr std::size_t kLeMaximum = 256;

struct Command {
  std::uint8_t Cla = 0x00;
  std::uint8_t Ins = 0;
  std::uint8_t P1 = 0;
  std::uint8_t P2 = 0;
  // Wiped when freed: commands may carry a PIN.
  crypto::SecureBytes Data;
  std::optional<std::size_t> Le;
  // A spelling some cards' commands are written in: a short Lc in lower-case hex digits. The
  // bytes are the same.
  bool LowerCaseLc = false;

  // The APDU's bytes; throws std::length_error for data or Le no extended APDU can carry.
  crypto::SecureBytes Encode() const;
  bool Extended() const;

  // The same command with P2 (a key or PIN reference) or data appended.
  Command& Append(std::span<const std::uint8_t> bytes);
  Command& Append(std::initializer_list<std::uint8_t> bytes);
};

using ByteSpan = std::span<const std::uint8_t>;

// SELECT. P2 0C asks for no answer data; P2 00 for the file's control information.
Command SelectAid(ByteSpan aid, std::uint8_t p2 = 0x0C);
// P1 00: any file by its ID from the master file; P1 02: an EF under the current DF.
Command SelectFile(std::uint16_t fileId, std::uint8_t p1 = 0x00, std::uint8_t p2 = 0x0C);

// READ BINARY / UPDATE BINARY of the current EF at offset (at most kMaxBinaryOffset), or of the
// EF with a short file identifier (1-30) at an offset up to 255.
Command ReadBinary(std::size_t offset, std::size_t le);
Command ReadBinary(std::uint8_t shortFileId, std::uint8_t offset, std::size_t le);
Command UpdateBinary(std::size_t offset, ByteSpan data);
Command UpdateBinary(std::uint8_t shortFileId, std::uint8_t offset, ByteSpan data);

// READ RECORD / UPDATE RECORD; P2 names the file (SFI << 3) and how P1 is meant (04: the record
// with number P1).
Command ReadRecord(std::uint8_t record, std::uint8_t p2, std::size_t le = kLeMaximum);
Command UpdateRecord(std::uint8_t record, std::uint8_t p2, ByteSpan data);

// VERIFY and CHANGE REFERENCE DATA of PIN reference P2 (P1 00: the old value comes first).
Command Verify(std::uint8_t pinReference, ByteSpan pinBlock);
Command ChangeReferenceData(std::uint8_t pinReference, ByteSpan oldAndNew);

// MANAGE SECURITY ENVIRONMENT: P1 41 SET for computation / 81 for verification, F3 RESTORE;
// P2 the control reference template (A4 authentication, B6 signature, B8 confidentiality) or
// the number of the environment to restore.
Command ManageSecurityEnvironment(std::uint8_t p1, std::uint8_t p2, ByteSpan data = {});

// PERFORM SECURITY OPERATION, P1-P2: 9E9A compute digital signature, 8086 decipher, 9081 hash.
Command PerformSecurityOperation(std::uint8_t p1, std::uint8_t p2, ByteSpan data,
                                 std::optional<std::size_t> le = std::nullopt);

Command GetChallenge(std::size_t le);

} // namespace zev::cards
