/*
 * Builds the packed PC/SC PIN structures in two steps: a factory checks its input and fills a
 * KeypadRequest, then one of the structure methods writes those fields out. Both factories use
 * SetCharacters for character PINs, so the two inputs share one layout. The structure methods do
 * not look at kind; the caller picks the one that matches it.
 */
#include "terminals/pcsc/KeypadRequest.h"

#include <algorithm>

#include "terminals/common/TerminalFailure.h"

namespace zev::banking {

namespace {

using siblings::TerminalFailure;

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kTagDisplayText = 0x50;
constexpr std::uint8_t kTagPerform = 0x52;
constexpr std::uint8_t kUnitsBytes = 0x80;
constexpr std::uint8_t kBcd = 0x01;
constexpr std::uint8_t kAscii = 0x02;
constexpr std::uint8_t kMinDigits = 4;
constexpr std::uint8_t kMaxFormat2Digits = 14;
constexpr std::uint8_t kMaxDigitsAppended = 12;
constexpr std::uint8_t kValidationKey = 0x02;
constexpr std::uint8_t kConfirmNewAndEnterOld = 0x03;
constexpr std::uint16_t kLangGerman = 0x0407;

// 25 steps give 250 seconds, while 26 would give 260 and are capped at 255. The product is formed
// as unsigned, so it cannot wrap before the cap applies.
std::uint8_t Timeout(unsigned steps) {
  return static_cast<std::uint8_t>(std::min(steps * 10u, 255u));
}

// Least significant byte first: 0x0407 in two bytes becomes 07 04.
void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Characters left-aligned over the data field from offset; Lc 00 appended to a bare header.
void SetCharacters(KeypadRequest& request, std::size_t offset, std::size_t room) {
  // The offset takes bits 3 to 6, so callers must keep it at 15 or less. Offset 5 gives 0x80 |
  // 0x28 | 0x02 = 0xAA.
  request.formatString = static_cast<std::uint8_t>(kUnitsBytes | (offset << 3) | kAscii);
  request.pinBlockString = static_cast<std::uint8_t>(room);
  request.pinLengthFormat = 0;
  request.minDigits = kMinDigits;
  request.maxDigits = static_cast<std::uint8_t>(room == 0 ? kMaxDigitsAppended : room);
  if (room == 0)
    request.apdu.push_back(0x00);
}

} // namespace

KeypadRequest KeypadRequest::FromVerifyTemplate(const std::vector<std::uint8_t>& commandTemplate, LONG n1,
                                                LONG n2, LONG n3) {
  const TerminalFailure bad{E_INVALIDARG,
                            OLESTR("Die Kommandovorlage passt nicht zu den Parametern der PIN-Eingabe.")};
  // A negative n2 has to be refused here, before it is converted to an unsigned offset.
  if (commandTemplate.size() < 4 || n1 < 1 || n1 > 255 || (n3 != 0 && n3 != 1) || n2 < 0)
    throw bad;
  bool hasData = commandTemplate.size() > 4;
  std::size_t lc = hasData ? commandTemplate[4] : 0;
  std::size_t offset = static_cast<std::size_t>(n2);
  // The size must be exactly header, Lc and Lc data bytes, so Lc 08 needs 13 bytes and allows
  // offsets 0 to 7. An explicit Lc 00 is refused as well, since no offset lies below it.
  if (hasData && (commandTemplate.size() != 5 + lc || offset >= lc))
    throw bad;
  // A bare header has no data field to hold a format-2 block or an offset, which leaves characters
  // at offset 0.
  if (!hasData && (n2 != 0 || n3 != 1))
    throw bad;

  KeypadRequest request;
  request.kind = Kind::Verify;
  request.apdu = commandTemplate;
  request.timeoutSeconds = Timeout(static_cast<unsigned>(n1));
  if (n3 == 0) {
    // The length nibble is addressed in bits within four bits of position, so it must lie in the
    // first two bytes; the digits need at least one byte after the control byte.
    if (offset > 1 || lc - offset < 2)
      throw bad;
    // One byte goes to the control byte, and the block size must fit the low four bits of
    // pinBlockString. With Lc 8 and n2 0 the block is 7 bytes, formatString 0x89, pinBlockString
    // 0x47, pinLengthFormat 4 and maxDigits 14.
    std::size_t block = std::min<std::size_t>(lc - offset - 1, 15);
    request.formatString = static_cast<std::uint8_t>(kUnitsBytes | ((offset + 1) << 3) | kBcd);
    request.pinBlockString = static_cast<std::uint8_t>(0x40 | block);
    request.pinLengthFormat = static_cast<std::uint8_t>(offset * 8 + 4);
    request.minDigits = kMinDigits;
    request.maxDigits = static_cast<std::uint8_t>(std::min<std::size_t>(2 * block, kMaxFormat2Digits));
  } else {
    std::size_t room = hasData ? lc - offset : 0;
    if (offset > 15 || room > 15)
      throw bad;
    SetCharacters(request, offset, room);
  }
  return request;
}

KeypadRequest KeypadRequest::FromReaderCommand(const std::vector<std::uint8_t>& reader) {
  const TerminalFailure malformed{E_INVALIDARG, OLESTR("Das Leserkommando ist fehlerhaft aufgebaut.")};
  // The length byte does not count itself. A lone 00 passes this test and fails later for want of
  // a card command.
  if (reader.empty() || reader[0] != reader.size() - 1)
    throw malformed;

  KeypadRequest request;
  const std::uint8_t* perform = nullptr;
  std::size_t performSize = 0;
  // Walks the tag-length-value objects. Both size checks subtract from the bytes that remain, so
  // neither reads past the end. Unknown tags are skipped, and a repeated tag replaces the earlier
  // value.
  for (std::size_t at = 1; at < reader.size();) {
    if (reader.size() - at < 2)
      throw malformed;
    std::uint8_t tag = reader[at];
    std::size_t length = reader[at + 1];
    if (reader.size() - at - 2 < length)
      throw malformed;
    const std::uint8_t* value = reader.data() + at + 2;
    if (tag == kTagDisplayText)
      request.displayText.assign(value, value + length);
    if (tag == kTagPerform)
      perform = value, performSize = length;
    at += 2 + length;
  }
  // Seven bytes are the three parameters (encoding, time-out, maximum) plus the four-byte card
  // command header.
  if (!perform || performSize < 7)
    throw TerminalFailure{E_INVALIDARG, OLESTR("Das Leserkommando enthält kein Kartenkommando.")};
  std::uint8_t encoding = perform[0];
  std::uint8_t timeout = perform[1];
  std::size_t maxLength = perform[2];
  std::uint8_t ins = perform[4];
  if (encoding != 1 || timeout == 0)
    throw malformed;
  std::size_t pinCount = ins == kInsVerify ? 1 : ins == kInsChangeReferenceData ? 2 : 0;
  if (pinCount == 0)
    throw TerminalFailure{E_INVALIDARG,
                          OLESTR("Das Kartenkommando im Leserkommando wird nicht unterstützt.")};
  bool hasData = performSize > 7;
  std::size_t lc = hasData ? perform[7] : 0;
  // A command without data has to leave Lc out, because SetCharacters appends it. For a
  // modification Lc must be even so that both PINs get equal parts.
  if (hasData && (performSize != 8 + lc || lc % pinCount != 0 || lc == 0))
    throw malformed;
  std::size_t part = lc / pinCount;
  if (part > 15)
    throw malformed;

  request.kind = pinCount == 1 ? Kind::Verify : Kind::Modify;
  // Skips the three parameters so that apdu begins with CLA. This has to precede SetCharacters,
  // which may append Lc to it.
  request.apdu.assign(perform + 3, perform + performSize);
  request.timeoutSeconds = Timeout(timeout);
  SetCharacters(request, 0, part);
  request.insertionOffsetOld = 0;
  // With INS 24 and Lc 16 each part is 8 bytes: the old PIN goes to offset 0 and the new one to
  // offset 8.
  request.insertionOffsetNew = static_cast<std::uint8_t>(pinCount == 2 ? part : 0);
  // The reader command's maximum can only lower the limit: room 8 with maximum 6 gives 6, and 0
  // keeps the 8.
  if (maxLength != 0)
    request.maxDigits = static_cast<std::uint8_t>(std::min<std::size_t>(request.maxDigits, maxLength));
  // A part of one to three bytes, or a maximum below 4, leaves no permitted PIN length.
  if (request.maxDigits < request.minDigits)
    throw malformed;
  return request;
}

std::vector<std::uint8_t> KeypadRequest::PinVerifyStructure() const {
  // The maximum comes before the minimum because the two form one little-endian field with the
  // minimum in its high byte.
  std::vector<std::uint8_t> out{
      timeoutSeconds, 0x00,           formatString, pinBlockString, pinLengthFormat, maxDigits,
      minDigits,      kValidationKey, 0x01};
  PutLittleEndian(out, kLangGerman, 2);
  out.insert(out.end(), {0x00, 0x00, 0x00, 0x00}); // bMsgIndex, bTeoPrologue
  // Counts only the card command that follows, including an appended Lc: a bare header is sent as
  // 5 bytes.
  PutLittleEndian(out, static_cast<std::uint32_t>(apdu.size()), 4);
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

std::vector<std::uint8_t> KeypadRequest::PinModifyStructure() const {
  // Unlike the verify layout, this one carries both insertion offsets and a confirmation byte. The
  // last 0x03 is the number of messages, matching the three indexes 00, 01 and 02 written after
  // the language.
  std::vector<std::uint8_t> out{timeoutSeconds,     0x00,
                                formatString,       pinBlockString,
                                pinLengthFormat,    insertionOffsetOld,
                                insertionOffsetNew, maxDigits,
                                minDigits,          kConfirmNewAndEnterOld,
                                kValidationKey,     0x03};
  PutLittleEndian(out, kLangGerman, 2);
  out.insert(out.end(), {0x00, 0x01, 0x02, 0x00, 0x00, 0x00}); // bMsgIndex1..3, bTeoPrologue
  PutLittleEndian(out, static_cast<std::uint32_t>(apdu.size()), 4);
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

} // namespace zev::banking
