/*
 * Builds command APDUs as values and turns them into bytes. The named functions fill in
 * instruction, P1 and P2 through Make and check offsets and short file identifiers at once; the
 * lengths of data and answer are checked only in Encode. Data can therefore still be appended
 * after a command is built, and Lc follows from what it holds at encoding time.
 */
#include "cards/Command.h"

#include <stdexcept>

namespace zev::cards {

namespace {

constexpr std::size_t kShortLimit = 255;
constexpr std::size_t kExtendedLimit = 65535;
constexpr std::uint8_t kShortFileIdFlag = 0x80;

Command Make(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteSpan data = {},
             std::optional<std::size_t> le = std::nullopt) {
  Command command{0x00, ins, p1, p2};
  command.Data.assign(data.begin(), data.end());
  command.Le = le;
  return command;
}

// Bits above the lowest sixteen are dropped, so callers check the range first.
std::uint8_t HighByte(std::size_t value) {
  return static_cast<std::uint8_t>(value >> 8);
}
std::uint8_t LowByte(std::size_t value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}

// Bit 8 of P1 marks a short file identifier: 0x12 gives 0x92. 0 and 31 are not usable identifiers.
std::uint8_t ShortFileIdP1(std::uint8_t shortFileId) {
  if (shortFileId == 0 || shortFileId > 30)
    throw std::invalid_argument("short file identifier out of range");
  return static_cast<std::uint8_t>(kShortFileIdFlag | shortFileId);
}

} // namespace

// One long field makes both extended, since an APDU cannot mix the two forms: 10 data bytes with
// Le 300 are sent with a three-byte Lc.
bool Command::Extended() const {
  return Data.size() > kShortLimit || (Le && *Le > kLeMaximum);
}

crypto::SecureBytes Command::Encode() const {
  // An Le of 0 is refused because a zero on the wire means the maximum; a command that expects no
  // answer leaves Le unset.
  if (Data.size() > kExtendedLimit || (Le && (*Le == 0 || *Le > kExtendedLimit + 1)))
    throw std::length_error("command does not fit an APDU");
  crypto::SecureBytes apdu{Cla, Ins, P1, P2};
  const bool extended = Extended();
  if (!Data.empty()) {
    // The leading 00 marks the extended form: 300 data bytes give 00 01 2C.
    if (extended)
      apdu.insert(apdu.end(), {0x00, HighByte(Data.size()), LowByte(Data.size())});
    else
      apdu.push_back(LowByte(Data.size()));
    apdu.insert(apdu.end(), Data.begin(), Data.end());
  }
  if (Le) {
    // 256 short and 65536 extended are written as zeros.
    const std::size_t le = *Le == kExtendedLimit + 1 ? 0 : *Le;
    // A short Le of 256 becomes 00 through LowByte. In the extended form 256 is 01 00, and only
    // 65536 is written as zeros.
    if (!extended)
      apdu.push_back(LowByte(le));
    else if (Data.empty())
      apdu.insert(apdu.end(), {0x00, HighByte(le), LowByte(le)});
    else
      apdu.insert(apdu.end(), {HighByte(le), LowByte(le)});
  }
  return apdu;
}

// `bytes` must not point into this command's own Data, which the insertion may move. The result
// refers to this object, so a chain begun on a temporary is valid only until the full expression
// ends.
Command& Command::Append(ByteSpan bytes) {
  Data.insert(Data.end(), bytes.begin(), bytes.end());
  return *this;
}

Command& Command::Append(std::initializer_list<std::uint8_t> bytes) {
  Data.insert(Data.end(), bytes.begin(), bytes.end());
  return *this;
}

Command SelectAid(ByteSpan aid, std::uint8_t p2) {
  return Make(ins::kSelect, 0x04, p2, aid);
}

Command SelectFile(std::uint16_t fileId, std::uint8_t p1, std::uint8_t p2) {
  const std::uint8_t id[] = {HighByte(fileId), LowByte(fileId)};
  return Make(ins::kSelect, p1, p2, id);
}

Command ReadBinary(std::size_t offset, std::size_t le) {
  // From 0x8000 on, the top bit of P1 would turn the offset into a short file identifier. Offset
  // 300 gives P1 01, P2 2C. Only the start is checked; a read may run past the limit.
  if (offset > kMaxBinaryOffset)
    throw std::invalid_argument("binary offset out of range");
  return Make(ins::kReadBinary, HighByte(offset), LowByte(offset), {}, le);
}

Command ReadBinary(std::uint8_t shortFileId, std::uint8_t offset, std::size_t le) {
  return Make(ins::kReadBinary, ShortFileIdP1(shortFileId), offset, {}, le);
}

Command UpdateBinary(std::size_t offset, ByteSpan data) {
  if (offset > kMaxBinaryOffset)
    throw std::invalid_argument("binary offset out of range");
  return Make(ins::kUpdateBinary, HighByte(offset), LowByte(offset), data);
}

Command UpdateBinary(std::uint8_t shortFileId, std::uint8_t offset, ByteSpan data) {
  return Make(ins::kUpdateBinary, ShortFileIdP1(shortFileId), offset, data);
}

Command ReadRecord(std::uint8_t record, std::uint8_t p2, std::size_t le) {
  return Make(ins::kReadRecord, record, p2, {}, le);
}

Command UpdateRecord(std::uint8_t record, std::uint8_t p2, ByteSpan data) {
  return Make(ins::kUpdateRecord, record, p2, data);
}

Command Verify(std::uint8_t pinReference, ByteSpan pinBlock) {
  return Make(ins::kVerify, 0x00, pinReference, pinBlock);
}

Command ChangeReferenceData(std::uint8_t pinReference, ByteSpan oldAndNew) {
  return Make(ins::kChangeReferenceData, 0x00, pinReference, oldAndNew);
}

Command ManageSecurityEnvironment(std::uint8_t p1, std::uint8_t p2, ByteSpan data) {
  return Make(ins::kManageSecurityEnvironment, p1, p2, data);
}

Command PerformSecurityOperation(std::uint8_t p1, std::uint8_t p2, ByteSpan data,
                                 std::optional<std::size_t> le) {
  return Make(ins::kPerformSecurityOperation, p1, p2, data, le);
}

// `le` is the number of random bytes wanted; 0 is refused when the command is encoded.
Command GetChallenge(std::size_t le) {
  return Make(ins::kGetChallenge, 0x00, 0x00, {}, le);
}

} // namespace zev::cards
