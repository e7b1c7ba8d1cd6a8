#include "terminals/common/KeypadRequest.h"

#include <algorithm>
#include <stdexcept>

#include "terminals/common/TerminalFailure.h"

namespace zev::siblings {

namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;
constexpr std::uint8_t kTagDisplayText = 0x50;
constexpr std::uint8_t kTagPerform = 0x52;
constexpr std::uint8_t kUnitsBytes = 0x80;
constexpr std::uint8_t kBinary = 0x00;
constexpr std::uint8_t kBcd = 0x01;
constexpr std::uint8_t kAscii = 0x02;
constexpr std::uint8_t kMinDigits = 4;
constexpr std::uint8_t kMaxFormat2Digits = 14;
constexpr std::uint8_t kMaxDigitsAppended = 12;
constexpr std::uint8_t kValidationKey = 0x02;
constexpr std::uint8_t kConfirmNewAndEnterOld = 0x03;
constexpr std::uint16_t kLangGerman = 0x0407;
constexpr std::uint8_t kConfirmNew = 0x01;
constexpr std::uint8_t kEnterOld = 0x02;
constexpr std::size_t kVerifyHeader = 19;
constexpr std::size_t kModifyHeader = 24;

std::uint32_t ReadLittleEndian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = (value << 8) | bytes[i];
  return value;
}

// Where and how the PIN goes into the data field, as bmFormatString, bmPINBlockString and
// bmPINLengthFormat describe it, in bytes and bits from the start of the data.
struct Layout {
  std::uint8_t type;
  bool right;
  std::size_t position;
  std::size_t blockBytes;
  std::size_t lengthBits;
  std::size_t lengthPosition;

  static std::optional<Layout> Of(const KeypadRequest& r) {
    Layout layout{static_cast<std::uint8_t>(r.formatString & 0x03),
                  (r.formatString & 0x04) != 0,
                  static_cast<std::size_t>((r.formatString >> 3) & 0x0F),
                  static_cast<std::size_t>(r.pinBlockString & 0x0F),
                  static_cast<std::size_t>(r.pinBlockString >> 4),
                  static_cast<std::size_t>(r.pinLengthFormat & 0x0F)};
    if (layout.type > kAscii || (r.pinLengthFormat & 0xE0) != 0)
      return std::nullopt;
    if ((r.formatString & kUnitsBytes) == 0) {
      if (layout.position % 8 != 0)
        return std::nullopt;
      layout.position /= 8;
    }
    if ((r.pinLengthFormat & 0x10) != 0)
      layout.lengthPosition *= 8;
    return layout;
  }

  std::size_t Capacity() const { return type == kBcd ? 2 * blockBytes : blockBytes; }
};

// Offsets in the data field of the PINs entered, in their order.
std::vector<std::size_t> InsertionOffsets(const KeypadRequest& r) {
  if (r.kind == KeypadRequest::Kind::Verify)
    return {0};
  if ((r.confirmPin & kEnterOld) != 0)
    return {r.insertionOffsetOld, r.insertionOffsetNew};
  return {r.insertionOffsetNew};
}

// Whether a reader can complete the command as the request describes.
bool Honourable(const KeypadRequest& r) {
  const std::optional<Layout> layout = Layout::Of(r);
  if (!layout || r.apdu.size() < 5 || r.apdu.size() != 5u + r.apdu[4])
    return false;
  if (r.minDigits == 0 || r.minDigits > r.maxDigits)
    return false;
  if ((r.entryValidation & 0x07) == 0 || (r.entryValidation & ~0x07) != 0)
    return false;
  if (r.kind == KeypadRequest::Kind::Modify && (r.confirmPin & ~(kConfirmNew | kEnterOld)) != 0)
    return false;
  const std::size_t lc = r.apdu[4];
  const std::vector<std::size_t> offsets = InsertionOffsets(r);
  if (lc == 0) // appended: nothing to place, no length but Lc
    return layout->type != kBcd && layout->position == 0 && layout->blockBytes == 0 &&
           layout->lengthBits == 0 &&
           std::all_of(offsets.begin(), offsets.end(), [](std::size_t o) { return o == 0; }) &&
           std::size_t{r.maxDigits} * offsets.size() <= 255;
  if (layout->blockBytes == 0 || r.maxDigits > layout->Capacity() || layout->lengthBits > 8 ||
      (layout->lengthBits != 0 && r.maxDigits >= (1u << layout->lengthBits)))
    return false;
  for (std::size_t offset : offsets) {
    if (layout->position + offset + layout->blockBytes > lc)
      return false;
    if (layout->lengthBits != 0 && offset * 8 + layout->lengthPosition + layout->lengthBits > lc * 8)
      return false;
  }
  return true;
}

// What a reader makes of a structure before it checks it: its own PIN sizes bound the digits asked
// for, and a block size of 0 means the PIN takes the room the template leaves for it.
KeypadRequest WithinReaderLimits(KeypadRequest r) {
  const std::optional<Layout> layout = Layout::Of(r);
  if (layout && r.apdu.size() >= 5 && r.apdu[4] > 0 && layout->blockBytes == 0) {
    std::size_t room = 15;
    for (std::size_t offset : InsertionOffsets(r))
      room =
          std::min(room, r.apdu[4] > layout->position + offset ? r.apdu[4] - layout->position - offset : 0);
    r.pinBlockString = static_cast<std::uint8_t>(r.pinBlockString | room);
    const std::size_t capacity = layout->type == kBcd ? 2 * room : room;
    r.maxDigits = static_cast<std::uint8_t>(std::min<std::size_t>(r.maxDigits, capacity));
  }
  r.minDigits = std::max(r.minDigits, kMinDigits);
  r.maxDigits = std::min(r.maxDigits, kMaxFormat2Digits);
  return r;
}

std::optional<KeypadRequest> Checked(KeypadRequest request) {
  request = WithinReaderLimits(std::move(request));
  if (!Honourable(request))
    return std::nullopt;
  return request;
}

// The template of a structure: ulDataLength must name the rest exactly; a bare header gets Lc 00.
std::optional<std::vector<std::uint8_t>> TemplateOf(std::span<const std::uint8_t> structure,
                                                    std::size_t header) {
  if (structure.size() < header ||
      ReadLittleEndian(structure.subspan(header - 4, 4)) != structure.size() - header)
    return std::nullopt;
  std::vector<std::uint8_t> apdu(structure.begin() + static_cast<std::ptrdiff_t>(header), structure.end());
  if (apdu.size() == 4)
    apdu.push_back(0x00);
  return apdu;
}

void PutBits(crypto::SecureBytes& data, std::size_t bitPosition, std::size_t bits, std::size_t value) {
  for (std::size_t i = 0; i < bits; ++i) {
    const std::size_t at = bitPosition + i;
    const auto mask = static_cast<std::uint8_t>(0x80 >> (at % 8));
    const bool set = ((value >> (bits - 1 - i)) & 1) != 0;
    data[at / 8] = static_cast<std::uint8_t>(set ? data[at / 8] | mask : data[at / 8] & ~mask);
  }
}

// One PIN into its block of the data field (which starts at command[5]).
void PlacePin(crypto::SecureBytes& command, const Layout& layout, std::size_t offset,
              const crypto::SecureString& pin) {
  const std::size_t start = 5 + layout.position + offset;
  const std::size_t units = layout.Capacity();
  const std::size_t first = layout.right ? units - pin.size() : 0;
  if (layout.type == kBcd)
    std::fill_n(command.begin() + static_cast<std::ptrdiff_t>(start), layout.blockBytes, 0xFF);
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(pin[i]);
    const std::size_t unit = first + i;
    if (layout.type == kAscii)
      command[start + unit] = c;
    else if (layout.type == kBinary)
      command[start + unit] = static_cast<std::uint8_t>(c - '0');
    else
      PutBits(command, (start + unit / 2) * 8 + (unit % 2) * 4, 4, static_cast<std::size_t>(c - '0'));
  }
  if (layout.lengthBits != 0)
    PutBits(command, (5 + offset) * 8 + layout.lengthPosition, layout.lengthBits, pin.size());
}

std::uint8_t Timeout(unsigned steps) {
  return static_cast<std::uint8_t>(std::min(steps * 10u, 255u));
}

void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Characters left-aligned over the data field from offset; Lc 00 appended to a bare header.
void SetCharacters(KeypadRequest& request, std::size_t offset, std::size_t room) {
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
  if (commandTemplate.size() < 4 || n1 < 1 || n1 > 255 || (n3 != 0 && n3 != 1) || n2 < 0)
    throw bad;
  bool hasData = commandTemplate.size() > 4;
  std::size_t lc = hasData ? commandTemplate[4] : 0;
  std::size_t offset = static_cast<std::size_t>(n2);
  if (hasData && (commandTemplate.size() != 5 + lc || offset >= lc))
    throw bad;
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
  if (reader.empty() || reader[0] != reader.size() - 1)
    throw malformed;

  KeypadRequest request;
  const std::uint8_t* perform = nullptr;
  std::size_t performSize = 0;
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
  if (hasData && (performSize != 8 + lc || lc % pinCount != 0 || lc == 0))
    throw malformed;
  std::size_t part = lc / pinCount;
  if (part > 15)
    throw malformed;

  request.kind = pinCount == 1 ? Kind::Verify : Kind::Modify;
  request.apdu.assign(perform + 3, perform + performSize);
  request.timeoutSeconds = Timeout(timeout);
  SetCharacters(request, 0, part);
  request.insertionOffsetOld = 0;
  request.insertionOffsetNew = static_cast<std::uint8_t>(pinCount == 2 ? part : 0);
  if (maxLength != 0)
    request.maxDigits = static_cast<std::uint8_t>(std::min<std::size_t>(request.maxDigits, maxLength));
  if (request.maxDigits < request.minDigits)
    throw malformed;
  return request;
}

std::optional<KeypadRequest> KeypadRequest::FromPinVerifyStructure(std::span<const std::uint8_t> s) {
  std::optional<std::vector<std::uint8_t>> apdu = TemplateOf(s, kVerifyHeader);
  if (!apdu)
    return std::nullopt;
  KeypadRequest request;
  request.kind = Kind::Verify;
  request.apdu = std::move(*apdu);
  request.timeoutSeconds = s[0];
  request.formatString = s[2];
  request.pinBlockString = s[3];
  request.pinLengthFormat = s[4];
  request.maxDigits = s[5];
  request.minDigits = s[6];
  request.entryValidation = s[7];
  return Checked(std::move(request));
}

std::optional<KeypadRequest> KeypadRequest::FromPinModifyStructure(std::span<const std::uint8_t> s) {
  std::optional<std::vector<std::uint8_t>> apdu = TemplateOf(s, kModifyHeader);
  if (!apdu)
    return std::nullopt;
  KeypadRequest request;
  request.kind = Kind::Modify;
  request.apdu = std::move(*apdu);
  request.timeoutSeconds = s[0];
  request.formatString = s[2];
  request.pinBlockString = s[3];
  request.pinLengthFormat = s[4];
  request.insertionOffsetOld = s[5];
  request.insertionOffsetNew = s[6];
  request.maxDigits = s[7];
  request.minDigits = s[8];
  request.confirmPin = s[9];
  request.entryValidation = s[10];
  return Checked(std::move(request));
}

KeypadRequest::Fit KeypadRequest::Check(const crypto::SecureString& pin) const {
  if (pin.size() < minDigits)
    return Fit::TooShort;
  if (pin.size() > maxDigits)
    return Fit::TooLong;
  const bool digitsOnly = (formatString & 0x03) != kAscii;
  if (digitsOnly && !std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Fit::NotDigits;
  return Fit::Fits;
}

std::size_t KeypadRequest::PinsEntered() const noexcept {
  return kind == Kind::Modify && (confirmPin & kEnterOld) != 0 ? 2 : 1;
}

crypto::SecureBytes KeypadRequest::CommandWith(std::span<const crypto::SecureString> pins) const {
  const std::optional<Layout> layout = Layout::Of(*this);
  const std::vector<std::size_t> offsets = InsertionOffsets(*this);
  crypto::SecureBytes command(apdu.begin(), apdu.end());
  if (!layout || pins.size() != offsets.size() || command.size() < 5)
    throw std::logic_error("keypad request completed with the wrong number of PINs");
  if (command[4] == 0) {
    std::size_t total = 0;
    for (const auto& pin : pins) {
      for (char c : pin)
        command.push_back(static_cast<std::uint8_t>(layout->type == kAscii ? c : c - '0'));
      total += pin.size();
    }
    command[4] = static_cast<std::uint8_t>(total);
    return command;
  }
  for (std::size_t i = 0; i < pins.size(); ++i)
    PlacePin(command, *layout, offsets[i], pins[i]);
  return command;
}

std::vector<std::uint8_t> KeypadRequest::PinVerifyStructure() const {
  std::vector<std::uint8_t> out{
      timeoutSeconds, 0x00,           formatString, pinBlockString, pinLengthFormat, maxDigits,
      minDigits,      kValidationKey, 0x01};
  PutLittleEndian(out, kLangGerman, 2);
  out.insert(out.end(), {0x00, 0x00, 0x00, 0x00}); // bMsgIndex, bTeoPrologue
  PutLittleEndian(out, static_cast<std::uint32_t>(apdu.size()), 4);
  out.insert(out.end(), apdu.begin(), apdu.end());
  return out;
}

std::vector<std::uint8_t> KeypadRequest::PinModifyStructure() const {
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

} // namespace zev::siblings
