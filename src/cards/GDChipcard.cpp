#include "cards/GDChipcard.h"

#include <algorithm>
#include <optional>

#include <zev/ComPtr.h>

#include "base/OleString.h"
#include "cards/CardData.h"
#include "cards/ContactFields.h"
#include "cards/GDWriteProtectionStore.h"
#include "cards/KeypadOutcome.h"
#include "cards/TextFields.h"
#include "crypto/HexCodec.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

using namespace contact;

namespace {

constexpr std::size_t kPinBlockBytes = 8;
constexpr std::uint8_t kPinReference = 0x90;
constexpr std::uint8_t kWriteProtectionReference = 0x91;
// The PIN block the reader's keypad fills in: eight blanks, twice for the old and the new PIN.
constexpr std::uint8_t kBlankPinBlock[kPinBlockBytes] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
constexpr std::uint8_t kBlankPinPair[2 * kPinBlockBytes] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                                            0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};

constexpr std::uint16_t kDirectoryFile = 0xA604;
// P2 of the record files, by short file identifier, with the record number in P1.
constexpr std::uint8_t kContactRecords = 0x12 << 3 | 0x04;
constexpr std::uint8_t kSignatureCounters = 0x10 << 3 | 0x04;

// The reader's command for a PIN change on its keypad: the leading byte, then tag 52 with the
// reader's control bytes and the CHANGE REFERENCE DATA whose blanks it fills with both PINs.
constexpr std::uint8_t kReaderChangePinLead = 0x1A;
constexpr std::uint8_t kReaderCommandTag = 0x52;
constexpr std::uint8_t kReaderChangePinControl[] = {0x01, 0x06, 0x0E};

const Command kSelectApplication = SelectAid(GDChipcard::kApplicationId);
const Command kSelectDirectory = SelectFile(kDirectoryFile);
const Command kGetStatus{0x80, 0xF6, 0x00, 0x01, {}, kLeMaximum};
const Command kKeypadVerify = Verify(kPinReference, kBlankPinBlock);
const Command kKeypadChangePin = ChangeReferenceData(kPinReference, kBlankPinPair);

// GD's words over the ISO ones. The card answers a decipher or signature it is still working on
// with 6F08; a VERIFY of the PIN answered 6985 finds the card still in its transport state.
constexpr StatusWordRule kStatusRules[] = {
    {0x6F08, 0xFFFF, StatusMeaning::Busy},
    {0x6985, 0xFFFF, StatusMeaning::TransportPin, {0, msg::kNotPersonalised}},
};
const StatusWordTable kStatusWords(kStatusRules);

// VERIFY and the SELECT of the directory complete with 9000 alone: these commands have no answer
// bytes waiting.
constexpr StatusWordRule kCompletedOnlyRules[] = {
    {0x6100, 0xFF00, StatusMeaning::CardError},
};
const StatusWordTable kCompletedOnly(kCompletedOnlyRules, &kStatusWords);

// A write-protection code the card does not accept: the card will not take a write.
constexpr StatusWordRule kWriteProtectionRules[] = {
    {0x63C0, 0xFFF0, StatusMeaning::Refused, {E_FAIL, msg::kWriteProtected}},
};
const StatusWordTable kWriteProtectionStatusWords(kWriteProtectionRules, &kCompletedOnly);

constexpr std::size_t kDirectoryHeaderBytes = 7;
constexpr std::size_t kDirectoryIdBytes = 30;
constexpr std::size_t kMinRecordBytes = 94;
constexpr std::size_t kBankUserIdRecordBytes = 124;

constexpr LONG kServiceTcpIp = 2;

// The six issuers whose cards share one write-protection code.
constexpr OleStringView kSharedCodeIssuers[] = {OLESTR("25825"), OLESTR("28500"), OLESTR("29230"),
                                                OLESTR("28903"), OLESTR("99999"), OLESTR("94744")};

// A contact index goes into P1 or P2; one that no byte can carry is refused before anything is sent.
std::uint8_t ContactByte(LONG contactIndex) {
  if (contactIndex < 0 || contactIndex > 0xFF)
    throw svCOM::Exception(E_INVALIDARG);
  return static_cast<std::uint8_t>(contactIndex);
}

// A TCP/IP port goes into two bytes; a larger number would be stored as another port.
bool PortFits(BSTR suffix) {
  return TextLength(suffix) <= 5 && LeadingNumber(suffix) <= 0xFFFF;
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

crypto::Bytes ReaderChangePinCommand() {
  const crypto::SecureBytes change = kKeypadChangePin.Encode();
  crypto::Bytes command{kReaderChangePinLead, kReaderCommandTag,
                        static_cast<std::uint8_t>(sizeof kReaderChangePinControl + change.size())};
  command.insert(command.end(), std::begin(kReaderChangePinControl), std::end(kReaderChangePinControl));
  command.insert(command.end(), change.begin(), change.end());
  return command;
}

} // namespace

const StatusWordTable& GDChipcard::StatusWords() {
  return kStatusWords;
}

GDChipcard::GDChipcard(CardChannel& owner) : Chipcard(owner) {
  canChangePassphrase_ = true;
  customerSystemStatus_ = Bstr(OLESTR("1"));
  securityProcedureVersion_ = Bstr(OLESTR("1"));
}

GDChipcard::~GDChipcard() = default;

Answer GDChipcard::Transmit(const Command& command) {
  return Chipcard::Transmit(command, kStatusWords);
}

crypto::Bytes GDChipcard::ReadBinaryExactly(std::size_t offset, std::size_t length) {
  return Owner.ReadBinaryRange(offset, length, length, kStatusWords);
}

// CID digits 12 to 21 name five card bytes; padded like a PIN block they are the value both
// secrets carry before first use.
crypto::SecureBytes GDChipcard::TransportValue() const {
  const OleStringView cid = cid_.View();
  if (cid.size() < 22 || !IsHexText(cid.substr(12, 10)))
    ThrowCardDataError();
  const crypto::Bytes cardBytes = crypto::HexToBytes(cid.substr(12, 10), 5);
  crypto::SecureBytes value(kPinBlockBytes, 0x20);
  std::copy(cardBytes.begin(), cardBytes.end(), value.begin());
  return value;
}

crypto::SecureBytes GDChipcard::DefaultWriteProtectionCode() const {
  const OleStringView cid = cid_.View();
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
  recordLength_ = 0;
  contactCapacity_ = 0;
  writeProtectionVerified_ = false;
  Transmit(kSelectApplication);

  if (onReaderKeypad) {
    if (!AcceptKeypadOutcome(Owner.SecureVerify(kKeypadVerify, 6, 0, 1), kCommonKeypadRules))
      return false;
  } else {
    const Command verify = Verify(kPinReference, PinBlock(passphrase, E_INVALIDARG));
    const std::uint16_t sw = Exchange(verify).StatusWord;
    if (kCompletedOnly.MeaningOf(sw) == StatusMeaning::TransportPin) {
      // First use: both secrets still carry the transport value. Everything is worked out before
      // the first change, so a missing setting leaves the card as it was.
      const crypto::SecureBytes transport = TransportValue();
      const crypto::SecureBytes code = DefaultWriteProtectionCode();
      Transmit(ChangeReferenceData(kPinReference, transport).Append(verify.Data));
      Transmit(ChangeReferenceData(kWriteProtectionReference, transport).Append(code));
      Transmit(verify);
    } else {
      kCompletedOnly.Check(sw);
    }
  }

  const Answer status = Transmit(kGetStatus);
  if (status.Data.size() < 3)
    ThrowCardDataError();
  statusResponse_ = Bstr(OleString(status.Text.begin(), status.Text.end()));
  versionByte_ = status.Data[2];

  ReadContactDirectory();
  return true;
}

HRESULT GDChipcard::ChangePinOnReader() {
  // The reader's control interface, asked for before the card is addressed.
  Owner.RequireInterface(IID_IZEVCardTerminalControl);
  Transmit(kSelectApplication);
  const LONG result = Owner.ExecuteReaderCommand(ReaderChangePinCommand());
  return AcceptKeypadOutcome(result, kCommonKeypadRules) ? S_OK : S_FALSE;
}

void GDChipcard::ChangePin(BSTR oldPassphrase, BSTR newPassphrase) {
  const crypto::SecureBytes oldPin = PinBlock(oldPassphrase, E_FAIL);
  const crypto::SecureBytes newPin = PinBlock(newPassphrase, E_FAIL);
  Transmit(ChangeReferenceData(kPinReference, oldPin).Append(newPin));
}

LONG GDChipcard::GetContactCapacity() {
  return contactCapacity_;
}

LONG GDChipcard::GetDefaultContactIndex() {
  ReadContactRecord(1);
  contact_.CustomerID = directoryCustomerIds_[0];
  return 1;
}

void GDChipcard::SelectContact(LONG contactIndex) {
  ReadContactRecord(contactIndex);
  if (contactIndex >= 1 && contactIndex <= kMaxDirectorySlots)
    contact_.CustomerID = directoryCustomerIds_[contactIndex - 1];
  else
    contact_.CustomerID = Bstr();
}

bool GDChipcard::SelectContactDirectory() {
  return kCompletedOnly.Succeeded(Exchange(kSelectDirectory).StatusWord);
}

void GDChipcard::ReadContactDirectory() {
  for (Bstr& id : directoryCustomerIds_)
    id.Reset();
  if (!SelectContactDirectory())
    return;

  const crypto::Bytes bytes = Transmit(ReadBinary(0, kDirectoryHeaderBytes)).Data;
  if (bytes.size() != kDirectoryHeaderBytes)
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  const LONG slots = bytes[0] >> 4;
  if (slots > kMaxDirectorySlots)
    ThrowCardDataError();
  contactCapacity_ = slots;

  unsigned offset = static_cast<unsigned>(slots) + 1;
  for (LONG slot = 1; slot <= slots; ++slot) {
    const unsigned entries = bytes[slot] & 0x0F;
    if (entries > 0) {
      const crypto::Bytes id = ReadBinaryExactly(offset, kDirectoryIdBytes);
      directoryCustomerIds_[slot - 1] = ReadTextField(id.data(), id.size());
    }
    offset += static_cast<unsigned>(kDirectoryIdBytes) * entries;
  }
}

void GDChipcard::WriteContactDirectory(const std::array<Bstr, kMaxDirectorySlots>& customerIds) {
  crypto::Bytes flags;
  crypto::Bytes ids;
  for (LONG slot = 1; slot <= contactCapacity_; ++slot) {
    const Bstr& id = customerIds[static_cast<std::size_t>(slot) - 1];
    flags.push_back(static_cast<std::uint8_t>(slot << 4 | (id.Empty() ? 0 : 1)));
    if (!id.Empty()) {
      std::uint8_t field[kDirectoryIdBytes];
      WriteTextField(field, sizeof field, id.Get());
      ids.insert(ids.end(), field, field + sizeof field);
    }
  }
  flags.insert(flags.end(), ids.begin(), ids.end());
  // The slots' flags follow the header's count of slots.
  Transmit(UpdateBinary(1, flags));
}

void GDChipcard::ReadContactRecord(LONG contactIndex) {
  const crypto::Bytes record = Transmit(ReadRecord(ContactByte(contactIndex), kContactRecords)).Data;
  const std::size_t length = record.size();
  if (length < kMinRecordBytes || length > kRecordBufferSize)
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);

  recordLength_ = static_cast<LONG>(length);
  std::copy(record.begin(), record.end(), recordBuffer_.begin());
  std::uint8_t* const bytes = recordBuffer_.data();
  if (std::all_of(record.begin(), record.end(), [&](std::uint8_t b) { return b == record[0]; }))
    recordBuffer_.fill(0x00);
  std::replace(recordBuffer_.begin(), recordBuffer_.begin() + length, std::uint8_t{0xFF}, std::uint8_t{0x00});

  ReadContactFields(bytes, contact_);
  if (length >= kBankUserIdRecordBytes)
    contact_.BankUserID = ReadTextField(bytes + kBankUserIdAt, kBankUserIdWidth);
  else
    contact_.BankUserID = Bstr(OLESTR("00000001"));
}

void GDChipcard::PrepareContactWrite(const Contact& contact) {
  const bool tcpIp = (LeadingNumber(contact.CommunicationsService.Get()) & 0x0F) == kServiceTcpIp;
  const auto length = [](const Bstr& text) { return TextLength(text.Get()); };
  const bool fits = length(contact.CommunicationsAddress) <= kAddressWidth &&
                    length(contact.BankUserID) <= kBankUserIdWidth &&
                    length(contact.UserID) <= kUserIdWidth && length(contact.CommunicationsService) <= 1 &&
                    (tcpIp ? PortFits(contact.CommunicationsAddressSuffix.Get())
                           : length(contact.CommunicationsAddressSuffix) <= kSuffixWidth) &&
                    length(contact.BankCode) <= kBankCodeWidth &&
                    length(contact.CountryCode) <= kCountryCodeWidth &&
                    length(contact.CustomerID) <= kDirectoryIdBytes;
  if (!fits)
    throw svCOM::Exception(DISP_E_OVERFLOW);
  RequireOneByteTexts(contact);
  // The record is written back with the length the card gave it; without one there is nothing to write.
  if (recordLength_ == 0)
    ThrowCardDataError();
  ContactByte(ContactIndex());
  VerifyWriteProtection();
}

void GDChipcard::StoreContact(const Contact& contact) {
  PrepareContactWrite(contact);
  WriteContactRecord(&contact);
  WriteDirectoryEntry(contact.CustomerID);
  contact_ = contact;
}

void GDChipcard::EraseContact() {
  PrepareContactWrite(contact_);
  WriteContactRecord(nullptr);
  contact_.CustomerID = Bstr();
  WriteDirectoryEntry(Bstr());
}

void GDChipcard::WriteDirectoryEntry(const Bstr& customerId) {
  if (ContactIndex() < 1 || ContactIndex() > kMaxDirectorySlots || !SelectContactDirectory())
    return;
  std::array<Bstr, kMaxDirectorySlots> ids = directoryCustomerIds_;
  ids[static_cast<std::size_t>(ContactIndex()) - 1] = customerId;
  WriteContactDirectory(ids);
  directoryCustomerIds_ = std::move(ids);
}

void GDChipcard::WriteContactRecord(const Contact* contact) {
  // Built in a copy: a record the card refuses must not ride along with the next write.
  std::array<std::uint8_t, kRecordBufferSize> image = recordBuffer_;
  std::uint8_t* const bytes = image.data();
  if (!contact) {
    image.fill(0xFF);
  } else {
    WriteContactFields(bytes, *contact);
    WriteTextField(bytes + kBankUserIdAt, kBankUserIdWidth, contact->BankUserID.Get());
  }
  const std::size_t length = static_cast<std::size_t>(recordLength_);
  Transmit(UpdateRecord(ContactByte(ContactIndex()), kContactRecords, ByteSpan(bytes, length)));
  recordBuffer_ = image;
}

void GDChipcard::VerifyWriteProtection() {
  if (writeProtectionVerified_)
    return;
  GDWriteProtectionStore::Entry stored = GDWriteProtectionStore::Read(cid_.View());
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

  const std::uint16_t sw = Exchange(Verify(kWriteProtectionReference, code)).StatusWord;
  if (kWriteProtectionStatusWords.MeaningOf(sw) == StatusMeaning::Refused)
    GDWriteProtectionStore::StoreUnknownMarker(cid_.View());
  kWriteProtectionStatusWords.Check(sw);
  // A code the card took and the hive already keeps sealed is not stored again: a sign must not
  // cost a hive write.
  if (!stored.sealed)
    GDWriteProtectionStore::StoreCode(cid_.View(), code);
  writeProtectionVerified_ = true;
}

LONG GDChipcard::GetSignatureID() {
  const Answer counter = Transmit(ReadRecord(ContactByte(ContactIndex()), kSignatureCounters, 4));
  return static_cast<LONG>(BigEndian32(counter.Data));
}

Bstr GDChipcard::GetContactXml() {
  return BuildContactXml("GD");
}

} // namespace zev::cards
