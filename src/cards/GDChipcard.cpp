#include "cards/GDChipcard.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <zev/ComPtr.h>

#include "cards/CardData.h"
#include "cards/ContactFields.h"
#include "cards/GDWriteProtectionStore.h"
#include "cards/KeyStateGuard.h"
#include "cards/KeypadOutcome.h"
#include "cards/TextFields.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "errors/Messages.h"
#include "errors/OleString.h"
#include "errors/svCOM.h"

namespace zev::cards {

using namespace contact;

namespace {

constexpr const char* kSelectApplication = "00A4040C09D27600007448420110";
constexpr const char* kSelectDirectory = "00A4000C02A604";
constexpr const OLECHAR* kSecureVerifyTemplate = OLESTR("00200090082020202020202020");
// CHANGE REFERENCE DATA for the PIN inside the reader command; the keypad fills in both PINs.
constexpr const OLECHAR* kReaderChangePin = OLESTR("1A521801060E002400901020202020202020202020202020202020");

constexpr LONG kSwOk = 0x9000;
constexpr LONG kSwTransportState = 0x6985;
constexpr LONG kSwBusy = 0x6F08;
constexpr int kBusySends = 10;

constexpr std::size_t kPinBlockBytes = 8;
constexpr std::size_t kDirectoryHeaderBytes = 7;
constexpr std::size_t kDirectoryIdBytes = 30;
constexpr std::size_t kMinRecordBytes = 94;
constexpr std::size_t kBankUserIdRecordBytes = 124;
constexpr std::size_t kKeyEntryBytes = 121;
constexpr std::size_t kKeyEntryFlagsOffset = 6;
constexpr std::size_t kKeyEntryLengthOffset = 14;
constexpr std::size_t kKeyEntryModulusOffset = 20;
constexpr std::size_t kDigestBytes = 20;
constexpr std::size_t kMaxCryptogramDigits = 192;

constexpr LONG kServiceTcpIp = 2;

// The six issuers whose cards share one write-protection code.
constexpr OleStringView kSharedCodeIssuers[] = {OLESTR("25825"), OLESTR("28500"), OLESTR("29230"),
                                                OLESTR("28903"), OLESTR("99999"), OLESTR("94744")};

template <typename... Args> std::string Apdu(const char* format, Args... args) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(args)...);
  return buffer;
}

// A contact index goes into P1 or P2; one that no byte can carry is refused before anything is sent.
std::uint8_t ContactByte(LONG contactIndex) {
  if (contactIndex < 0 || contactIndex > 0xFF)
    throw svCOM::Exception(E_INVALIDARG);
  return static_cast<std::uint8_t>(contactIndex);
}

// A response that must carry exactly `count` bytes.
crypto::Bytes ExactResponse(const std::string& hex, std::size_t count) {
  crypto::Bytes bytes = AnswerBytes(hex);
  if (bytes.size() != count)
    ThrowCardDataError();
  return bytes;
}

// The hex text of a decipher or signature answer, which goes to the host as it is.
Bstr HexAnswer(const std::string& hex) {
  if (!IsHexBytes(hex))
    ThrowCardDataError();
  return Bstr(OleString(hex.begin(), hex.end()));
}

// A TCP/IP port goes into two bytes; a larger number would be stored as another port.
bool PortFits(BSTR suffix) {
  return TextLength(suffix) <= 5 && LeadingNumber(suffix) <= 0xFFFF;
}

bool IsKeyWithEntry(LONG keyId) {
  return keyId == 129 || keyId == 134 || keyId == 145 || keyId == 150;
}

bool IsSignatureKey(LONG keyId) {
  return keyId == 129 || keyId == 145;
}

// Position of the key's 8-byte entry in the key state block.
std::size_t KeyStateOffset(LONG keyId) {
  switch (keyId) {
  case 134:
    return 0;
  case 129:
    return 8;
  case 150:
    return 16;
  case 145:
    return 24;
  default:
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  }
}

void AppendHex(crypto::SecureString& text, const std::uint8_t* data, std::size_t size) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
}

// The PIN's characters as bytes, blank-padded to eight; a longer PIN fails with `tooLong`.
crypto::SecureBytes PinBlock(BSTR passphrase, HRESULT tooLong) {
  const UINT length = passphrase ? SysStringLen(passphrase) : 0;
  if (length > kPinBlockBytes)
    throw svCOM::Error(tooLong, msg::kPinInvalid);
  crypto::SecureBytes block(kPinBlockBytes, 0x20);
  for (UINT i = 0; i < length; ++i)
    block[i] = static_cast<std::uint8_t>(passphrase[i] & 0xFF);
  return block;
}

crypto::SecureString SecretCommand(const char* header,
                                   std::initializer_list<const crypto::SecureBytes*> parts) {
  crypto::SecureString command(header);
  for (const crypto::SecureBytes* part : parts)
    AppendHex(command, part->data(), part->size());
  return command;
}

// One of the terminal's optional interfaces; a query sets no error information, so only its code travels.
template <typename T> void QueryTerminal(CardChannel& channel, REFIID iid, ComPtr<T>& out) {
  const HRESULT hr = ComPtr<IZEVCardTerminal>(&channel.Terminal()).As(iid, out);
  if (FAILED(hr))
    throw svCOM::Exception(hr);
}

} // namespace

GDChipcard::GDChipcard(CardChannel& owner) : Chipcard(owner) {
  CanChangePassphrase = true;
  CustomerSystemStatus = Bstr(OLESTR("1"));
  SecurityProcedureVersion = Bstr(OLESTR("1"));
}

GDChipcard::~GDChipcard() = default;

// CID digits 12 to 21 name five card bytes; padded like a PIN block they are the value both
// secrets carry before first use.
crypto::SecureBytes GDChipcard::TransportValue() const {
  const OleStringView cid = CID.View();
  if (cid.size() < 22 || !IsHexText(cid.substr(12, 10)))
    ThrowCardDataError();
  const crypto::Bytes cardBytes = crypto::HexToBytes(cid.substr(12, 10), 5);
  crypto::SecureBytes value(kPinBlockBytes, 0x20);
  std::copy(cardBytes.begin(), cardBytes.end(), value.begin());
  return value;
}

crypto::SecureBytes GDChipcard::DefaultWriteProtectionCode() const {
  const OleStringView cid = CID.View();
  if (cid.size() < 22)
    ThrowCardDataError();
  const OleStringView issuer = cid.substr(7, 5);
  if (std::find(std::begin(kSharedCodeIssuers), std::end(kSharedCodeIssuers), issuer) !=
      std::end(kSharedCodeIssuers)) {
    std::optional<crypto::SecureBytes> code = GDWriteProtectionStore::IssuerCode();
    if (!code)
      throw svCOM::Error(E_FAIL, msg::kWriteProtected);
    return std::move(*code);
  }
  return TransportValue();
}

bool GDChipcard::VerifyPin(BSTR passphrase, bool onReaderKeypad) {
  RecordLength = 0;
  ContactCapacity = 0;
  WriteProtectionVerified = false;
  Transmit(kSelectApplication);

  LONG sw = 0;
  if (onReaderKeypad) {
    ComPtr<IZEVCardTerminalPinPad> pinPad;
    QueryTerminal(Owner, IID_IZEVCardTerminalPinPad, pinPad);
    const Bstr command(kSecureVerifyTemplate);
    ThrowIfFailed(pinPad->SecureVerify(command.Get(), 6, 0, 1, &sw));
    if (!AcceptKeypadOutcome(sw, kCommonKeypadRules))
      return false;
  } else {
    const crypto::SecureBytes pin = PinBlock(passphrase, E_INVALIDARG);
    const crypto::SecureString verify = SecretCommand("0020009008", {&pin});
    std::string response;
    sw = Owner.Exchange(verify, response);
    if (sw == kSwTransportState) {
      // First use: both secrets still carry the transport value. Everything is worked out before
      // the first change, so a missing setting leaves the card as it was.
      const crypto::SecureBytes transport = TransportValue();
      const crypto::SecureBytes code = DefaultWriteProtectionCode();
      Transmit(SecretCommand("0024009010", {&transport, &pin}));
      Transmit(SecretCommand("0024009110", {&transport, &code}));
      Transmit(verify);
      sw = kSwOk;
    }
    if (sw != kSwOk)
      CardChannel::ThrowStatusWordError(sw);
  }

  const std::string status = Transmit("80F6000100");
  const crypto::Bytes statusBytes = AnswerBytes(status);
  if (statusBytes.size() < 3)
    ThrowCardDataError();
  StatusResponse = Bstr(OleString(status.begin(), status.end()));
  VersionByte = statusBytes[2];

  ReadContactDirectory();
  return true;
}

HRESULT GDChipcard::ChangePinOnReader() {
  ComPtr<IZEVCardTerminalControl> control;
  QueryTerminal(Owner, IID_IZEVCardTerminalControl, control);
  Transmit(kSelectApplication);
  const Bstr command(kReaderChangePin);
  LONG sw = 0;
  ThrowIfFailed(control->ExecuteReaderCommand(command.Get(), &sw));
  return AcceptKeypadOutcome(sw, kCommonKeypadRules) ? S_OK : S_FALSE;
}

void GDChipcard::ChangePin(BSTR oldPassphrase, BSTR newPassphrase) {
  const crypto::SecureBytes oldPin = PinBlock(oldPassphrase, E_FAIL);
  const crypto::SecureBytes newPin = PinBlock(newPassphrase, E_FAIL);
  Transmit(SecretCommand("0024009010", {&oldPin, &newPin}));
}

LONG GDChipcard::GetContactCapacity() {
  return ContactCapacity;
}

LONG GDChipcard::GetDefaultContactIndex() {
  ReadContactRecord(1);
  CustomerID = DirectoryCustomerIDs[0];
  return 1;
}

void GDChipcard::SelectContact(LONG contactIndex) {
  ReadContactRecord(contactIndex);
  if (contactIndex >= 1 && contactIndex <= kMaxDirectorySlots)
    CustomerID = DirectoryCustomerIDs[contactIndex - 1];
  else
    CustomerID = Bstr();
}

bool GDChipcard::SelectContactDirectory() {
  std::string response;
  return Owner.Exchange(kSelectDirectory, response) == kSwOk;
}

void GDChipcard::ReadContactDirectory() {
  for (Bstr& id : DirectoryCustomerIDs)
    id.Reset();
  if (!SelectContactDirectory())
    return;

  const std::string header = Transmit("00B0000007");
  if (header.size() != 2 * kDirectoryHeaderBytes)
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  const crypto::Bytes bytes = crypto::HexToBytes(header, kDirectoryHeaderBytes);
  const LONG slots = bytes[0] >> 4;
  if (slots > kMaxDirectorySlots)
    ThrowCardDataError();
  ContactCapacity = slots;

  unsigned offset = static_cast<unsigned>(slots) + 1;
  for (LONG slot = 1; slot <= slots; ++slot) {
    const unsigned entries = bytes[slot] & 0x0F;
    if (entries > 0) {
      const crypto::Bytes id = ExactResponse(Transmit(Apdu("00B0%04X1E", offset)), kDirectoryIdBytes);
      DirectoryCustomerIDs[slot - 1] = ReadTextField(id.data(), id.size());
    }
    offset += static_cast<unsigned>(kDirectoryIdBytes) * entries;
  }
}

void GDChipcard::WriteContactDirectory() {
  crypto::Bytes flags;
  crypto::Bytes ids;
  for (LONG slot = 1; slot <= ContactCapacity; ++slot) {
    const Bstr& id = DirectoryCustomerIDs[slot - 1];
    flags.push_back(static_cast<std::uint8_t>(slot << 4 | (id.Empty() ? 0 : 1)));
    if (!id.Empty()) {
      std::uint8_t field[kDirectoryIdBytes];
      WriteTextField(field, sizeof field, id.Get());
      ids.insert(ids.end(), field, field + sizeof field);
    }
  }
  flags.insert(flags.end(), ids.begin(), ids.end());
  Transmit(Apdu("00D60001%02X", flags.size()) + crypto::BytesToHex(flags));
}

void GDChipcard::ReadContactRecord(LONG contactIndex) {
  const crypto::Bytes record = AnswerBytes(Transmit(Apdu("00B2%02X9400", ContactByte(contactIndex))));
  const std::size_t length = record.size();
  if (length < kMinRecordBytes || length > kRecordBufferSize)
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);

  RecordLength = static_cast<LONG>(length);
  std::copy(record.begin(), record.end(), RecordBuffer.begin());
  std::uint8_t* const bytes = RecordBuffer.data();
  if (std::all_of(record.begin(), record.end(), [&](std::uint8_t b) { return b == record[0]; }))
    RecordBuffer.fill(0x00);
  std::replace(RecordBuffer.begin(), RecordBuffer.begin() + length, std::uint8_t{0xFF}, std::uint8_t{0x00});

  ReadContactFields(bytes, *this);
  if (length >= kBankUserIdRecordBytes)
    BankUserID = ReadTextField(bytes + kBankUserIdAt, kBankUserIdWidth);
  else
    BankUserID = Bstr(OLESTR("00000001"));
}

void GDChipcard::StoreContact(bool erase) {
  const bool tcpIp = (LeadingNumber(CommunicationsService.Get()) & 0x0F) == kServiceTcpIp;
  const auto length = [](const Bstr& text) { return TextLength(text.Get()); };
  const bool fits = length(CommunicationsAddress) <= kAddressWidth &&
                    length(BankUserID) <= kBankUserIdWidth && length(UserID) <= kUserIdWidth &&
                    length(CommunicationsService) <= 1 &&
                    (tcpIp ? PortFits(CommunicationsAddressSuffix.Get())
                           : length(CommunicationsAddressSuffix) <= kSuffixWidth) &&
                    length(BankCode) <= kBankCodeWidth && length(CountryCode) <= kCountryCodeWidth &&
                    length(CustomerID) <= kDirectoryIdBytes;
  if (!fits)
    throw svCOM::Exception(DISP_E_OVERFLOW);
  RequireOneByteTexts(*this);
  // The record is written back with the length the card gave it; without one there is nothing to write.
  if (RecordLength == 0)
    ThrowCardDataError();
  ContactByte(ContactIndex());

  VerifyWriteProtection();
  WriteContactRecord(erase);
  if (erase)
    CustomerID = Bstr();
  if (ContactIndex() >= 1 && ContactIndex() <= kMaxDirectorySlots && SelectContactDirectory()) {
    DirectoryCustomerIDs[ContactIndex() - 1] = CustomerID;
    WriteContactDirectory();
  }
}

void GDChipcard::WriteContactRecord(bool erase) {
  // Built in a copy: a record the card refuses must not ride along with the next write.
  std::array<std::uint8_t, kRecordBufferSize> image = RecordBuffer;
  std::uint8_t* const bytes = image.data();
  if (erase) {
    image.fill(0xFF);
  } else {
    WriteContactFields(bytes, *this);
    WriteTextField(bytes + kBankUserIdAt, kBankUserIdWidth, BankUserID.Get());
  }
  const std::size_t length = static_cast<std::size_t>(RecordLength);
  Transmit(Apdu("00DC%02X94", ContactByte(ContactIndex())) + LcField(length) +
           crypto::BytesToHex(bytes, length));
  RecordBuffer = image;
}

void GDChipcard::VerifyWriteProtection() {
  if (WriteProtectionVerified)
    return;
  GDWriteProtectionStore::Entry stored = GDWriteProtectionStore::Read(CID.View());
  crypto::SecureBytes code;
  switch (stored.state) {
  case GDWriteProtectionStore::State::Missing:
    code = DefaultWriteProtectionCode();
    break;
  case GDWriteProtectionStore::State::Code:
    code = std::move(stored.code);
    break;
  case GDWriteProtectionStore::State::Unusable:
    throw svCOM::Error(E_FAIL, msg::kWriteProtected);
  }

  std::string response;
  const LONG sw = Owner.Exchange(SecretCommand("0020009108", {&code}), response);
  if ((sw & 0xFFF0) == 0x63C0) {
    GDWriteProtectionStore::StoreUnknownMarker(CID.View());
    throw svCOM::Error(E_FAIL, msg::kWriteProtected);
  }
  if (sw != kSwOk)
    CardChannel::ThrowStatusWordError(sw);
  GDWriteProtectionStore::StoreCode(CID.View(), code);
  WriteProtectionVerified = true;
}

LONG GDChipcard::GetSignatureID() {
  const std::string counter = Transmit(Apdu("00B2%02X8404", ContactByte(ContactIndex())));
  if (counter.size() < 8 || !IsHexText(std::string_view(counter).substr(0, 8)))
    ThrowCardDataError();
  return static_cast<LONG>(crypto::HexToInt(counter, 8));
}

Bstr GDChipcard::GetContactXml() {
  return BuildContactXml("GD");
}

std::uint8_t GDChipcard::KeyReference(LONG keyId) const {
  LONG reference = 0;
  if (IsKeyWithEntry(keyId))
    reference = ContactIndex() + keyId - 1;
  else if (keyId == 142 || keyId == 143)
    reference = keyId;
  else
    ThrowCardDataError();
  if (reference < 0 || reference > 0xFF)
    throw svCOM::Exception(E_INVALIDARG);
  return static_cast<std::uint8_t>(reference);
}

namespace {

// P2 of the key state block of a contact: its offset in the file, which one byte must carry.
std::uint8_t KeyStateBlockOffset(LONG contactIndex) {
  if (contactIndex < 1 || contactIndex > 8)
    throw svCOM::Exception(E_INVALIDARG);
  return static_cast<std::uint8_t>(32 * contactIndex - 31);
}

} // namespace

void GDChipcard::ReadKeyStates() {
  const std::uint8_t offset = KeyStateBlockOffset(ContactIndex());
  const crypto::Bytes block = ExactResponse(Transmit(Apdu("00B091%02X20", offset)), kKeyStateBlockSize);
  std::replace_copy(block.begin(), block.end(), KeyStates.begin(), std::uint8_t{0xFF}, std::uint8_t{0x00});
}

void GDChipcard::WriteKeyStates() {
  const std::uint8_t offset = KeyStateBlockOffset(ContactIndex());
  VerifyWriteProtection();
  Transmit(Apdu("00D691%02X20", offset) + crypto::BytesToHex(KeyStates.data(), KeyStates.size()));
}

std::uint8_t& GDChipcard::KeyStateByte(LONG keyId) {
  return KeyStates[KeyStateOffset(keyId)];
}

void GDChipcard::ParseKeyEntry(LONG keyId) {
  const std::uint8_t* entry = KeyStates.data() + KeyStateOffset(keyId);
  KeyRecord& record = RequireKeyRecord(keyId);
  record.State = entry[0] == kKeyStateMissing || entry[0] == kKeyStateActive ? entry[0] : kKeyStatePresent;
  record.Number = DigitField(entry + 2, 3);
  record.Version = DigitField(entry + 5, 3);
  record.CertificateType = 0;
}

void GDChipcard::BuildKeyEntry(LONG keyId) {
  std::uint8_t* entry = KeyStates.data() + KeyStateOffset(keyId);
  const KeyRecord& record = RequireKeyRecord(keyId);
  std::fill(entry, entry + 8, std::uint8_t{0});
  if (record.State == kKeyStatePresent || record.State == kKeyStateMissing || record.State == kKeyStateActive)
    entry[0] = static_cast<std::uint8_t>(record.State);
  entry[1] = IsSignatureKey(keyId) ? 'S' : 'V';
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(record.Number));
  std::copy(digits, digits + 3, entry + 2);
  std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(record.Version));
  std::copy(digits, digits + 3, entry + 5);
}

std::uint16_t GDChipcard::FindKeyEntry(std::uint8_t reference) {
  Transmit("00A4000002B300");
  const unsigned count = ExactResponse(Transmit("00B0000001"), 1)[0];
  for (unsigned i = 0; i < count; ++i) {
    const unsigned offset = 1 + static_cast<unsigned>(kKeyEntryBytes) * i;
    if (ExactResponse(Transmit(Apdu("00B0%04X01", offset)), 1)[0] == reference)
      return static_cast<std::uint16_t>(offset);
  }
  ThrowCardDataError();
}

void GDChipcard::LoadKeys() {
  static constexpr LONG kOrder[] = {134, 129, 150, 145};
  ReadKeyStates();
  for (LONG keyId : kOrder) {
    std::uint8_t& state = KeyStateByte(keyId);
    if (state == kKeyStateMissing)
      continue;
    const unsigned offset = FindKeyEntry(KeyReference(keyId)) + kKeyEntryModulusOffset;
    const std::string head = Transmit(Apdu("00B0%04X04", offset));
    if (head.size() != 8)
      ThrowCardDataError();
    if (SameIgnoringCase(head, "FFFFFFFF")) {
      state = kKeyStateMissing;
      WriteKeyStates();
    }
  }
  for (LONG keyId : kOrder)
    ParseKeyEntry(keyId);

  LoadBankModulus(150, BankCipherModulus);
  LoadBankModulus(145, BankSignatureModulus);
}

namespace {

// The modulus of a key entry, most significant byte first; none when the entry holds no key: a
// length byte above 96 (an entry filled with 0xFF reads 255) or a modulus beginning FF FF FF FF.
std::optional<crypto::Bytes> EntryModulus(const crypto::Bytes& entry) {
  const std::size_t length = entry[kKeyEntryLengthOffset];
  if (length > GDChipcard::kModulusBytes)
    return std::nullopt;
  crypto::Bytes modulus(entry.begin() + kKeyEntryModulusOffset,
                        entry.begin() + kKeyEntryModulusOffset + length);
  if ((entry[kKeyEntryFlagsOffset] & 0x08) != 0)
    std::reverse(modulus.begin(), modulus.end());
  return modulus;
}

bool IsEmptyModulus(const crypto::Bytes& modulus) {
  return modulus.size() >= 4 &&
         std::all_of(modulus.begin(), modulus.begin() + 4, [](std::uint8_t b) { return b == 0xFF; });
}

} // namespace

crypto::Bytes GDChipcard::ReadKeyEntry(LONG keyId) {
  const std::uint16_t offset = FindKeyEntry(KeyReference(keyId));
  return ExactResponse(Transmit(Apdu("00B0%04X79", offset)), kKeyEntryBytes);
}

// An empty entry loads as no key (all zeros), so the contact stays usable and ImportPublicKey can
// fill it; the card error is left to a host that asks for that modulus.
void GDChipcard::LoadBankModulus(LONG keyId, std::array<std::uint8_t, kModulusBytes>& modulus) {
  const std::optional<crypto::Bytes> stored = EntryModulus(ReadKeyEntry(keyId));
  modulus.fill(0);
  if (!stored || IsEmptyModulus(*stored))
    return;
  std::copy(stored->begin(), stored->end(), modulus.end() - static_cast<std::ptrdiff_t>(stored->size()));
}

Bstr GDChipcard::ReadKeyModulus(LONG keyId) {
  const std::optional<crypto::Bytes> modulus = EntryModulus(ReadKeyEntry(keyId));
  if (!modulus)
    ThrowCardDataError();
  return Bstr(crypto::BytesToHexW(*modulus));
}

void GDChipcard::ImportPublicKey(LONG keyId, BSTR hexModulus) {
  if (keyId != 145 && keyId != 150)
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  const crypto::Bytes modulus = FittedModulus(hexModulus, kModulusBytes);

  VerifyWriteProtection();
  const auto first = std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; });
  const std::size_t length = static_cast<std::size_t>(modulus.end() - first);
  const std::uint8_t reference = KeyReference(keyId);

  crypto::Bytes entry;
  entry.reserve(kKeyEntryBytes);
  entry.push_back(reference);
  const std::uint8_t header[] = {
      0x00, 0x6D, 0x9A, 0x0F, 0x80, 0x01, keyId == 145 ? std::uint8_t{0x08} : std::uint8_t{0x02},
      0x80, 0x6D, 0x08, 0x01, 0x01, 0x10};
  entry.insert(entry.end(), std::begin(header), std::end(header));
  entry.push_back(static_cast<std::uint8_t>(length));
  entry.insert(entry.end(), {0x13, 0x03, 0x00});
  entry.push_back(static_cast<std::uint8_t>(kModulusBytes - length));
  entry.push_back(reference);
  entry.insert(entry.end(), first, modulus.end());
  entry.insert(entry.end(), {0x01, 0x00, 0x01});
  entry.insert(entry.end(), kModulusBytes - length, 0x00);
  entry.insert(entry.end(), {0x00, 0x00});

  const std::uint16_t offset = FindKeyEntry(reference);
  Transmit(Apdu("00D6%04X79", offset) + crypto::BytesToHex(entry));
  std::copy(modulus.begin(), modulus.end(),
            (keyId == 150 ? BankCipherModulus : BankSignatureModulus).begin());
}

void GDChipcard::CheckPublicKey(LONG, BSTR hexModulus) {
  FittedModulus(hexModulus, kModulusBytes);
}

void GDChipcard::StoreKeyState(LONG keyId) {
  if (!IsKeyWithEntry(keyId))
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  VerifyWriteProtection();
  StoreKeyEntry(keyId);
}

void GDChipcard::StoreKeyEntry(LONG keyId) {
  const std::array<std::uint8_t, kKeyStateBlockSize> previous = KeyStates;
  BuildKeyEntry(keyId);
  try {
    WriteKeyStates();
  } catch (...) {
    KeyStates = previous;
    throw;
  }
}

void GDChipcard::GeneratePrivateKey(LONG keyId) {
  KeyStateOffset(keyId);
  const std::uint8_t reference = KeyReference(keyId);
  VerifyWriteProtection();
  Transmit(Apdu("004600%02X02030060", reference));
  ReadKeyStates();
  ParseKeyEntry(keyId);
}

void GDChipcard::ActivateKey(LONG keyId) {
  VerifyWriteProtection();
  if (!IsKeyWithEntry(keyId))
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  KeyRecord& record = RequireKeyRecord(keyId);
  if (record.State == kKeyStateActive)
    return;
  const LONG previous = record.State;
  record.State = kKeyStateActive;
  try {
    StoreKeyEntry(keyId);
  } catch (...) {
    record.State = previous;
    throw;
  }
}

std::string GDChipcard::TransmitRepeatedWhileBusy(std::string_view hexCommand) {
  std::string response;
  LONG sw = kSwBusy;
  for (int send = 0; send < kBusySends && sw == kSwBusy; ++send)
    sw = Owner.Exchange(hexCommand, response);
  if (sw != kSwOk && (sw & 0xFF00) != 0x6100)
    CardChannel::ThrowStatusWordError(sw);
  return response;
}

Bstr GDChipcard::DecryptSessionKey(LONG keyId, BSTR hexCryptogram) {
  const UINT digits = hexCryptogram ? SysStringLen(hexCryptogram) : 0;
  if (digits == 0 || digits > kMaxCryptogramDigits)
    throw svCOM::Exception(E_INVALIDARG);
  const std::uint8_t reference = KeyReference(keyId);
  const crypto::Bytes block = crypto::HexToBytesRightAligned(hexCryptogram, digits, kModulusBytes, nullptr);

  KeyStateGuard guard(*this, keyId);
  Transmit(Apdu("002241B8068401%02X8301%02X", reference, reference));
  return HexAnswer(TransmitRepeatedWhileBusy("002A80866100" + crypto::BytesToHex(block) + "00"));
}

Bstr GDChipcard::SignMessageDigest(LONG keyId, BSTR hexDigest) {
  const std::uint8_t reference = KeyReference(keyId);
  const crypto::Bytes digest = crypto::HexToBytesRightAligned(
      hexDigest, hexDigest ? SysStringLen(hexDigest) : 0, kDigestBytes, nullptr);

  KeyStateGuard guard(*this, keyId);
  if (VersionByte >= 35 && SameIgnoringCase(SignatureMode.View(), OLESTR("ISO9796")))
    Transmit(Apdu("002241B6098401%02X8301%02X800125", reference, reference));
  else
    Transmit(Apdu("002241B6068401%02X8301%02X", reference, reference));
  Transmit("002A908114" + crypto::BytesToHex(digest));
  return HexAnswer(TransmitRepeatedWhileBusy("002A9E9A00"));
}

Bstr GDChipcard::EncryptSessionKey(LONG, BSTR hexSessionKey) {
  // A zero modulus (imported as "00", or an entry that holds no key) is no key to encrypt with.
  RequireModulus(BankCipherModulus.data(), kModulusBytes);
  const crypto::Bytes block = crypto::HexToBytesRightAligned(
      hexSessionKey, hexSessionKey ? SysStringLen(hexSessionKey) : 0, kModulusBytes, nullptr);
  return Bstr(
      crypto::BytesToHexW(crypto::RsaPublicOperation(kModulusBytes, BankCipherModulus.data(), block.data())));
}

bool GDChipcard::VerifySignature(LONG keyId, BSTR hexDigest, BSTR hexSignature) {
  const UINT digits = hexSignature ? SysStringLen(hexSignature) : 0;
  if (digits == 0 || digits > kMaxCryptogramDigits)
    throw svCOM::Exception(E_INVALIDARG);
  const crypto::Bytes digest = crypto::HexToBytesRightAligned(
      hexDigest, hexDigest ? SysStringLen(hexDigest) : 0, kDigestBytes, nullptr);
  const crypto::Bytes signature =
      crypto::HexToBytesRightAligned(hexSignature, digits, kModulusBytes, nullptr);
  return crypto::VerifyIso9796Signature(digest.data(), kModulusBytes, BankSignatureModulus.data(),
                                        signature.data());
}

} // namespace zev::cards
