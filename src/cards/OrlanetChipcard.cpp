#include "cards/OrlanetChipcard.h"

#include <algorithm>
#include <iterator>

#include <zev/Hex.h>
#include <zev/zevsecurity.h>

#include "base/OleString.h"
#include "cards/CardData.h"
#include "cards/ContactFields.h"
#include "cards/KeypadOutcome.h"
#include "cards/TextFields.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

using namespace contact;

namespace {

using crypto::Bytes;

constexpr std::size_t kMaxPinDigits = 8;
constexpr std::size_t kPinBlockBytes = 8;
constexpr std::size_t kKeyInformationBytes = 33;
constexpr std::size_t kCertificateHeaderBytes = 4;
// The customer ID field sets this minimum: it starts at 170, is 30 bytes wide and so ends at 200.
constexpr std::size_t kMinRecordBytes = 200;
constexpr std::size_t kMaxCryptogramDigits = 192;
constexpr std::size_t kSignatureCounterBytes = 4;
constexpr std::size_t kCertificateChunk = 127;
constexpr int kContactCount = 5;

// PIN references: the typed PIN, and the one the reader's keypad fills in.
constexpr std::uint8_t kTypedPin = 0x10;
constexpr std::uint8_t kKeypadPin = 0x90;
// READ RECORD / UPDATE RECORD P2: the record numbered P1 of the file with SFI 12 (the contacts)
// or SFI 10 (the signature counter, record 1).
constexpr std::uint8_t kContactRecords = 0x94;
// The SFIs above are hexadecimal and fill the upper five bits of P2: 10 shifted left by three is
// 80, and 4, for the record numbered P1, makes 84.
constexpr std::uint8_t kSignatureCounterRecords = 0x84;
constexpr std::uint8_t kSignatureCounterRecord = 1;
constexpr std::uint8_t kKeyInformationFile = 0x11;
constexpr std::uint16_t kBankKeyFile = 0xB300;
// The proprietary READ PUBLIC KEY: CLA 80, P1-P2 9C00, the key reference as data.
constexpr std::uint8_t kReadPublicKeyIns = 0xF0;

// The keypad's VERIFY: a format-2 block whose digits the reader fills in.
constexpr std::uint8_t kKeypadPinBlock[] = {0x26, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// MANAGE SECURITY ENVIRONMENT SET data: the card's private key (84) and public key (83) of a
// key pair, 06 for deciphering and 01 for signing.
constexpr std::uint8_t kDecipherKeyPair[] = {0x84, 0x01, 0x06, 0x83, 0x01, 0x06};
constexpr std::uint8_t kSignatureKeyPair[] = {0x84, 0x01, 0x01, 0x83, 0x01, 0x01};

const Command kSelectApplication = SelectAid(OrlanetChipcard::kApplicationId);
const Command kKeypadVerify = Verify(kKeypadPin, kKeypadPinBlock);
const Command kReadKeyInformation = ReadBinary(kKeyInformationFile, 0, kLeMaximum);
const Command kReadCertificateHeader = ReadBinary(0, kCertificateHeaderBytes);
const Command kSelectBankKeys = SelectFile(kBankKeyFile, 0x00, 0x00);
const Command kSetDecipherEnvironment = ManageSecurityEnvironment(0x41, 0xB8, kDecipherKeyPair);
const Command kSetSignatureEnvironment = ManageSecurityEnvironment(0x41, 0xB6, kSignatureKeyPair);
const Command kComputeSignature = PerformSecurityOperation(0x9E, 0x9A, {}, kLeMaximum);
const Command kReadSignatureCounter = ReadRecord(kSignatureCounterRecord, kSignatureCounterRecords);

// Contact record layout.
constexpr std::size_t kCustomerIdAt = 170, kCustomerIdWidth = 30;
constexpr std::size_t kState129At = 154;
// A bank key takes seven bytes: its state at 155, three digits of number from 156 and three digits
// of version from 159. Customer keys have only a state byte here, since their number and version
// come from the key information.
constexpr std::size_t kState145At = 155, kNumber145At = 156, kVersion145At = 159;
constexpr std::size_t kState134At = 162;
constexpr std::size_t kState150At = 163, kNumber150At = 164, kVersion150At = 167;
constexpr std::size_t kDigitsWidth = 3;
constexpr std::uint8_t kEmptyRecord = 0xFF;

// Bank key file B300.
constexpr std::size_t kBankKeyBlockBytes = 154;
// Two blocks of 154 bytes, so the keys of successive contacts start 308 bytes apart.
constexpr std::size_t kBankKeysPerContact = 2 * kBankKeyBlockBytes;
constexpr std::size_t kMaxBlockModulus = 128;

// Answer of READ PUBLIC KEY.
constexpr std::size_t kKeyFlagsAt = 6, kKeyLengthAt = 14, kKeyModulusAt = 20;
constexpr std::uint8_t kLeastSignificantFirst = 0x08;

Command ReadPublicKeyCommand(std::uint8_t reference) {
  Command command{0x80, kReadPublicKeyIns, 0x9C, 0x00};
  command.Append({reference});
  command.Le = kLeMaximum;
  return command;
}

// Host-supplied hex that goes into a command: whole bytes of digits and nothing else.
Bytes CommandBytes(BSTR text) {
  Bytes bytes;
  if (!hex::Decode(OleStringView(text ? text : OLESTR(""), text ? SysStringLen(text) : 0),
                   std::back_inserter(bytes)))
    throw svCOM::Exception(E_INVALIDARG);
  return bytes;
}

// A modulus the card gives, right-aligned in the copy the software operations use. One longer
// than the kind's keys would be cut to its first bytes, another key than the card's: it loads as
// no key, which its operations then report missing.
void CopyRightAligned(std::string_view hex,
                      std::array<std::uint8_t, OrlanetChipcard::kModulusBytes>& modulus) {
  std::size_t significant = 0;
  const Bytes bytes = crypto::HexToBytesRightAligned(hex, modulus.size(), &significant);
  if (significant > modulus.size())
    modulus.fill(0);
  else
    std::copy(bytes.begin(), bytes.end(), modulus.begin());
}

// Widens each character as it is, without a code page, which suits hex digits.
Bstr AsciiText(std::string_view text) {
  return Bstr(OleString(text.begin(), text.end()));
}

// The bytes 06 and FF do not tell whether the key exists, so the key information decides: 06 with
// 08 there means missing, 06 with another value means present. An unlisted byte is refused as a
// card data error.
LONG UserKeyState(std::uint8_t cardByte, std::uint8_t keyInfo) {
  switch (cardByte) {
  case 0x10:
    return kKeyStateActive;
  case 0x06:
  case 0xFF:
    return keyInfo == 0x08 ? kKeyStateMissing : kKeyStatePresent;
  case 0x08:
    return kKeyStatePresent;
  default:
    ThrowCardDataError();
  }
}

// Present and missing are both written as 06; UserKeyState tells them apart again by the key
// information.
std::uint8_t UserKeyByte(LONG state) {
  switch (state) {
  case kKeyStateActive:
    return 0x10;
  case kKeyStatePresent:
  case kKeyStateMissing:
    return 0x06;
  default:
    ThrowCardDataError();
  }
}

// The bank keys have their own table because the same byte means something else here: 08 is
// missing, while for a customer key it is present. FF is what an erased record holds, so it counts
// as missing.
LONG BankKeyState(std::uint8_t cardByte) {
  switch (cardByte) {
  case 0x00:
    return kKeyStatePresent;
  case 0x08:
  case 0xFF:
    return kKeyStateMissing;
  case 0x10:
    return kKeyStateActive;
  default:
    ThrowCardDataError();
  }
}

// The reverse of BankKeyState, except that a state read from FF goes back as 08.
std::uint8_t BankKeyByte(LONG state) {
  switch (state) {
  case kKeyStatePresent:
    return 0x00;
  case kKeyStateMissing:
    return 0x08;
  case kKeyStateActive:
    return 0x10;
  default:
    ThrowCardDataError();
  }
}

// A field that starts with FF was never filled in and gives 0 instead of being parsed as digits.
LONG RecordDigits(const std::uint8_t* field) {
  return field[0] == 0xFF ? 0 : DigitField(field, kDigitsWidth);
}

// "%03d" of a number; one that needs more than the three bytes of its field is refused.
std::string ThreeDigits(LONG value) {
  // 7 becomes "007"; 1000 takes four characters and is refused, because it would run into the next
  // field.
  std::string digits = Format("%03d", value);
  if (digits.size() != kDigitsWidth)
    throw svCOM::Exception(DISP_E_OVERFLOW);
  return digits;
}

void CheckFits(BSTR text, std::size_t width) {
  if (TextLength(text) > width)
    throw svCOM::Exception(DISP_E_OVERFLOW);
}

} // namespace

OrlanetChipcard::OrlanetChipcard(CardChannel& owner) : Chipcard(owner) {
  canChangePassphrase_ = false;
  customerSystemStatus_ = Bstr(OLESTR("1"));
  securityProcedureVersion_ = Bstr(OLESTR("1"));
}

OrlanetChipcard::~OrlanetChipcard() = default;

// False comes only from the keypad path; with a typed PIN the method returns true or throws.
bool OrlanetChipcard::VerifyPin(BSTR passphrase, bool onReaderKeypad) {
  if (onReaderKeypad) {
    if (!VerifyPinOnKeypad())
      return false;
  } else {
    VerifyTypedPin(passphrase);
  }
  // The order matters: the key information is read before the application is selected, while the
  // certificate files are selected inside that application.
  ReadKeyInformation();
  Transmit(kSelectApplication);
  certificate129_ = ReadCertificate(0xC001);
  certificate134_ = ReadCertificate(0xC301);
  return true;
}

bool OrlanetChipcard::VerifyPinOnKeypad() {
  return AcceptKeypadOutcome(Owner.SecureVerify(kKeypadVerify, 7, 0, 0), kCommonKeypadRules);
}

void OrlanetChipcard::VerifyTypedPin(BSTR passphrase) {
  OleStringView pin(passphrase ? passphrase : OLESTR(""), passphrase ? SysStringLen(passphrase) : 0);
  if (pin.size() > kMaxPinDigits ||
      !std::all_of(pin.begin(), pin.end(), [](OLECHAR c) { return c >= OLESTR('0') && c <= OLESTR('9'); }))
    throw svCOM::Error(E_INVALIDARG, msg::kPinInvalid);
  // A format-2 PIN block: nibble 2, the digit count, the digits, F up to eight bytes.
  Command verify = Verify(kTypedPin, {});
  verify.Data.assign(kPinBlockBytes, 0xFF);
  verify.Data[0] = static_cast<std::uint8_t>(0x20 | pin.size());
  // Each byte takes two digits, the high half first. An even position also sets the low half to F,
  // so an odd count ends correctly padded: 12345 gives 25 12 34 5F FF FF FF FF.
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const auto digit = static_cast<std::uint8_t>(pin[i] - OLESTR('0'));
    std::uint8_t& byte = verify.Data[1 + i / 2];
    byte = i % 2 == 0 ? static_cast<std::uint8_t>(digit << 4 | 0x0F)
                      : static_cast<std::uint8_t>((byte & 0xF0) | digit);
  }
  Transmit(verify);
}

// Takes the numbers and versions of both customer keys from one file. Key 134 has its fields at 1,
// 3 and 6, and key 129 has the same ones eight bytes later. The two information bytes are kept for
// LoadKeys, and the length check covers every offset used.
void OrlanetChipcard::ReadKeyInformation() {
  const Answer answer = Transmit(kReadKeyInformation);
  const Bytes& info = answer.Data;
  if (info.size() < kKeyInformationBytes)
    ThrowCardDataError();
  keyInfo134_ = info[1];
  keyInfo129_ = info[9];
  KeyRecord& key134 = RequireKeyRecord(kKeyCustomerDecipher);
  key134.Number = DigitField(&info[3], kDigitsWidth);
  key134.Version = DigitField(&info[6], kDigitsWidth);
  KeyRecord& key129 = RequireKeyRecord(kKeyCustomerSignature);
  key129.Number = DigitField(&info[11], kDigitsWidth);
  key129.Version = DigitField(&info[14], kDigitsWidth);
}

// The certificate's first four bytes (tag and length, FFFFFFFF for none) give the length of the
// rest.
Bstr OrlanetChipcard::ReadCertificate(std::uint16_t fileId) {
  Transmit(SelectFile(fileId));
  Bytes certificate = Transmit(kReadCertificateHeader).Data;
  if (certificate.size() != kCertificateHeaderBytes)
    ThrowCardDataError();
  // No certificate is returned as an empty text, which is what LoadKeys tests for.
  if (certificate == Bytes(kCertificateHeaderBytes, 0xFF))
    return Bstr(OLESTR(""));
  // The length is the last two header bytes, high byte first: 30 82 05 1C announces 1308 more
  // bytes, read from offset 4, for 1312 in all.
  const std::size_t length = static_cast<std::size_t>(certificate[2]) << 8 | certificate[3];
  const Bytes rest = Owner.ReadBinaryRange(kCertificateHeaderBytes, length, kCertificateChunk);
  certificate.insert(certificate.end(), rest.begin(), rest.end());
  return Bstr(crypto::BytesToHexW(certificate));
}

LONG OrlanetChipcard::GetContactCapacity() {
  return kContactCount;
}

LONG OrlanetChipcard::GetDefaultContactIndex() {
  for (LONG i = 1; i <= kContactCount; ++i) {
    SelectContact(i);
    if (contact_.CommunicationsService.View() == OLESTR("2"))
      return i;
  }
  throw svCOM::Error(E_FAIL, msg::kNotPersonalised);
}

void OrlanetChipcard::SelectContact(LONG contactIndex) {
  if (contactIndex < 0 || contactIndex > kContactCount)
    throw svCOM::Exception(E_INVALIDARG);
  const Answer answer = Transmit(ReadRecord(static_cast<std::uint8_t>(contactIndex), kContactRecords));
  const Bytes& record = answer.Data;
  if (record.size() < kMinRecordBytes || record.size() > kMaxRecordBytes)
    ThrowCardDataError();
  recordLength_ = static_cast<std::uint32_t>(record.size());
  record_.fill(0);
  std::copy(record.begin(), record.end(), record_.begin());

  contact_ = Contact{};
  const std::uint8_t* r = record_.data();
  if (r[0] == kEmptyRecord)
    return;

  ReadContactFields(r, contact_);
  contact_.BankUserID = ReadTextField(r + kBankUserIdAt, kBankUserIdWidth);
  contact_.CustomerID = ReadTextField(r + kCustomerIdAt, kCustomerIdWidth);
}

void OrlanetChipcard::LoadKeys() {
  RequireRecord();
  RequireContactIndex();
  const std::uint8_t* r = record_.data();
  KeyRecord& key134 = RequireKeyRecord(kKeyCustomerDecipher);
  KeyRecord& key129 = RequireKeyRecord(kKeyCustomerSignature);
  KeyRecord& key150 = RequireKeyRecord(kKeyBankEncipher);
  KeyRecord& key145 = RequireKeyRecord(kKeyBankSignature);

  key134.State = UserKeyState(r[kState134At], keyInfo134_);
  key129.State = UserKeyState(r[kState129At], keyInfo129_);
  key129.CertificateType = 0;
  key134.CertificateType = 0;
  // The card's own user ID sits inside its identification; certificates count only for that user.
  OleStringView cid = cid_.View();
  Bstr cardUser(cid.size() >= 5 ? cid.substr(4, cid.size() - 5) : OleStringView());
  if (!TextsDiffer(cardUser.Get(), contact_.UserID.Get())) {
    if (!certificate129_.Empty())
      key129.CertificateType = 3, key129.State = kKeyStateActive;
    if (!certificate134_.Empty())
      key134.CertificateType = 3, key134.State = kKeyStateActive;
  }
  key150.State = BankKeyState(r[kState150At]);
  key145.State = BankKeyState(r[kState145At]);
  key150.Version = RecordDigits(r + kVersion150At);
  key150.Number = RecordDigits(r + kNumber150At);
  key145.Version = RecordDigits(r + kVersion145At);
  key145.Number = RecordDigits(r + kNumber145At);
  key150.CertificateType = 0;
  key145.CertificateType = 0;

  CopyRightAligned(ReadPublicKey(BankKeyReference(true)), bankSignatureModulus_);
  CopyRightAligned(ReadPublicKey(BankKeyReference(false)), bankEncipherModulus_);
}

std::string OrlanetChipcard::ReadPublicKey(std::uint8_t reference) {
  const Answer read = Transmit(ReadPublicKeyCommand(reference));
  const Bytes& answer = read.Data;
  // Makes sure the length byte at 14 exists before it is used. The second check covers the modulus
  // itself: a length of 96 needs an answer of at least 116 bytes.
  if (answer.size() <= kKeyLengthAt)
    ThrowCardDataError();
  std::size_t length = answer[kKeyLengthAt];
  if (answer.size() < kKeyModulusAt + length)
    ThrowCardDataError();
  Bytes modulus(answer.begin() + kKeyModulusAt, answer.begin() + kKeyModulusAt + length);
  // The flag says the card sent the lowest byte first; reversing gives callers the highest byte
  // first in either case.
  if (answer[kKeyFlagsAt] & kLeastSignificantFirst)
    std::reverse(modulus.begin(), modulus.end());
  return crypto::BytesToHex(modulus);
}

void OrlanetChipcard::StoreContact(const Contact& contact) {
  RequireRecord();
  RequireContactIndex();
  LONG service = LeadingNumber(contact.CommunicationsService.Get());
  bool numericSuffix = (service & 0x0F) == 2;
  LONG port = LeadingNumber(contact.CommunicationsAddressSuffix.Get());
  // Nothing is cut: a value that does not fit its field leaves the record untouched.
  CheckFits(contact.CountryCode.Get(), kCountryCodeWidth);
  CheckFits(contact.BankCode.Get(), kBankCodeWidth);
  CheckFits(contact.UserID.Get(), kUserIdWidth);
  CheckFits(contact.CommunicationsAddress.Get(), kAddressWidth);
  if (numericSuffix ? port > 0xFFFF || port < 0
                    : TextLength(contact.CommunicationsAddressSuffix.Get()) > kSuffixWidth)
    throw svCOM::Exception(DISP_E_OVERFLOW);
  CheckFits(contact.BankUserID.Get(), kBankUserIdWidth);
  CheckFits(contact.CustomerID.Get(), kCustomerIdWidth);
  RequireOneByteTexts(contact);

  RecordImage image = record_;
  std::uint8_t* r = image.data();
  WriteContactFields(r, contact);
  WriteTextField(r + kBankUserIdAt, kBankUserIdWidth, contact.BankUserID.Get());
  WriteTextField(r + kCustomerIdAt, kCustomerIdWidth, contact.CustomerID.Get());
  WriteRecord(image);
  contact_ = contact;
}

void OrlanetChipcard::EraseContact() {
  RequireRecord();
  RequireContactIndex();
  RecordImage image = record_;
  image.fill(kEmptyRecord);
  WriteRecord(image);
}

// Writes the state of one key from its KeyRecord into the selected contact's record. The other
// bytes go back as they were read.
void OrlanetChipcard::StoreKeyState(LONG keyId) {
  if (keyId != kKeyCustomerSignature && keyId != kKeyCustomerDecipher && keyId != kKeyBankSignature &&
      keyId != kKeyBankEncipher)
    throw svCOM::Exception(E_UNEXPECTED);
  RequireRecord();
  RequireContactIndex();
  const KeyRecord& key = RequireKeyRecord(keyId);
  RecordImage image = record_;
  std::uint8_t* r = image.data();
  if (keyId == kKeyCustomerSignature || keyId == kKeyCustomerDecipher) {
    // Number and version are not written for a customer key; the record has no place for them.
    r[keyId == kKeyCustomerSignature ? kState129At : kState134At] = UserKeyByte(key.State);
  } else {
    bool signature = keyId == kKeyBankSignature;
    std::uint8_t state = BankKeyByte(key.State);
    std::string number = ThreeDigits(key.Number), version = ThreeDigits(key.Version);
    r[signature ? kState145At : kState150At] = state;
    std::copy(number.begin(), number.end(), r + (signature ? kNumber145At : kNumber150At));
    std::copy(version.begin(), version.end(), r + (signature ? kVersion145At : kVersion150At));
  }
  WriteRecord(image);
}

void OrlanetChipcard::WriteRecord(const RecordImage& image) {
  Transmit(UpdateRecord(static_cast<std::uint8_t>(ContactIndex()), kContactRecords,
                        ByteSpan(image.data(), recordLength_)));
  // Reached only after the card took the write, so when the write throws, record_ still shows the
  // former contents.
  record_ = image;
}

std::uint8_t OrlanetChipcard::BankKeyReference(bool signature) const {
  // Contacts 1 to 5 give 91 to 95 for the signature key and 96 to 9A for the enciphering key, so
  // the two ranges do not overlap. Contact 3 has 93 and 98.
  return static_cast<std::uint8_t>((signature ? 0x90 : 0x95) + ContactIndex());
}

void OrlanetChipcard::RequireRecord() const {
  if (recordLength_ == 0)
    ThrowCardDataError();
}

// The bank key references and file offsets are computed from this index, so a value outside 1 to 5
// would address another key or place.
void OrlanetChipcard::RequireContactIndex() const {
  if (ContactIndex() < 1 || ContactIndex() > kContactCount)
    throw svCOM::Exception(E_INVALIDARG);
}

// The key ID is not looked at; the key is the bank's enciphering modulus, set by LoadKeys or
// ImportPublicKey.
Bstr OrlanetChipcard::EncryptSessionKey(LONG, BSTR hexSessionKey) {
  RequireModulus(bankEncipherModulus_.data(), kModulusBytes);
  Bytes block = crypto::HexToBytesRightAligned(hexSessionKey, hexSessionKey ? SysStringLen(hexSessionKey) : 0,
                                               kModulusBytes, nullptr);
  Bytes cryptogram = crypto::RsaPublicOperation(kModulusBytes, bankEncipherModulus_.data(), block.data());
  return AsciiText(crypto::BytesToHex(cryptogram));
}

Bstr OrlanetChipcard::DecryptSessionKey(LONG, BSTR hexCryptogram) {
  if (TextLength(hexCryptogram) == 0 || SysStringLen(hexCryptogram) > kMaxCryptogramDigits)
    throw svCOM::Exception(E_INVALIDARG);
  const Bytes cryptogram = CommandBytes(hexCryptogram);
  Transmit(kSetDecipherEnvironment);
  // The padding indicator 00, then the cryptogram right-aligned in the modulus length.
  Command decipher = PerformSecurityOperation(0x80, 0x86, {}, kLeMaximum);
  // The data comes to one byte more than the modulus in each case: a cryptogram two bytes short of
  // it gets three zeros in front, one as the indicator and two as filling.
  decipher.Data.assign(1 + kModulusBytes - cryptogram.size(), 0x00);
  decipher.Append(cryptogram);
  return AsciiText(Transmit(decipher).Text);
}

Bstr OrlanetChipcard::SignMessageDigest(LONG, BSTR hexDigest) {
  const Bytes digest = CommandBytes(hexDigest);
  // A digest of another length is refused here and not padded, because the card would otherwise
  // sign something the host did not ask for.
  if (digest.size() != crypto::kDigestBytes)
    throw svCOM::Exception(E_INVALIDARG);
  // The three commands build on each other: the first chooses the key, the second hands over the
  // digest and the third signs it.
  Transmit(kSetSignatureEnvironment);
  Transmit(PerformSecurityOperation(0x90, 0x81, digest));
  const Answer signature = Transmit(kComputeSignature);
  // Advanced only after the card has signed, so a failed signature uses up no number.
  IncrementSignatureCounter();
  return Bstr(crypto::BytesToHexW(signature.Data));
}

// Runs without the card, against the bank's signature modulus in memory. Digest and signature are
// right-aligned to their full length first, so leading zeros may be missing from the text.
bool OrlanetChipcard::VerifySignature(LONG, BSTR hexDigest, BSTR hexSignature) {
  if (TextLength(hexSignature) == 0 || SysStringLen(hexSignature) > kMaxCryptogramDigits)
    throw svCOM::Exception(E_INVALIDARG);
  Bytes digest = crypto::HexToBytesRightAligned(hexDigest, hexDigest ? SysStringLen(hexDigest) : 0,
                                                crypto::kDigestBytes, nullptr);
  Bytes signature =
      crypto::HexToBytesRightAligned(hexSignature, SysStringLen(hexSignature), kModulusBytes, nullptr);
  return crypto::VerifyIso9796Signature(digest.data(), kModulusBytes, bankSignatureModulus_.data(),
                                        signature.data());
}

LONG OrlanetChipcard::GetSignatureID() {
  // -1 stands for not yet read. Afterwards the value in memory is returned, and
  // IncrementSignatureCounter keeps it current.
  if (signatureCounter_ == -1) {
    signatureCounter_ = static_cast<LONG>(BigEndian32(Transmit(kReadSignatureCounter).Data));
  }
  return signatureCounter_;
}

void OrlanetChipcard::IncrementSignatureCounter() {
  // Counted without a sign, so passing 7FFFFFFF is no signed overflow. The bytes go out highest
  // first: 255 is followed by 00 00 01 00.
  std::uint32_t next = static_cast<std::uint32_t>(GetSignatureID()) + 1;
  signatureCounter_ = static_cast<LONG>(next);
  const std::uint8_t counter[kSignatureCounterBytes] = {
      static_cast<std::uint8_t>(next >> 24), static_cast<std::uint8_t>(next >> 16),
      static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next)};
  Transmit(UpdateRecord(kSignatureCounterRecord, kSignatureCounterRecords, counter));
}

void OrlanetChipcard::ImportPublicKey(LONG keyId, BSTR hexModulus) {
  if (keyId != kKeyBankSignature && keyId != kKeyBankEncipher)
    throw svCOM::Exception(E_INVALIDARG);
  RequireContactIndex();
  Bytes modulus = FittedBankModulus(hexModulus, kModulusBytes);
  std::size_t first = static_cast<std::size_t>(
      std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; }) - modulus.begin());
  const auto n = static_cast<std::uint8_t>(kModulusBytes - first);
  const bool signature = keyId == kKeyBankSignature;
  const std::uint8_t reference = BankKeyReference(signature);

  const std::size_t offset = static_cast<std::size_t>(ContactIndex() - 1) * kBankKeysPerContact + 1 +
                             (signature ? 0 : kBankKeyBlockBytes);
  // The key's block: reference, usage, field lengths, reference, modulus, exponent, zeros.
  Command write = UpdateBinary(offset, {});
  write
      .Append({reference, 0x00, 0x8E, 0x8A, 0x0F, 0x80, 0x01,
               static_cast<std::uint8_t>(signature ? 0x08 : 0x02), 0x80, 0x8E})
      .Append({0x08, 0x01, 0x01, 0x10, n, 0x13, 0x04, 0x00, static_cast<std::uint8_t>(kMaxBlockModulus - n)})
      .Append({reference})
      .Append(ByteSpan(modulus).subspan(first))
      .Append({0x00, 0x01, 0x00, 0x01});
  write.Data.resize(kBankKeyBlockBytes, 0x00);
  Transmit(kSelectBankKeys);
  Transmit(write);
  std::copy(modulus.begin(), modulus.end(),
            (signature ? bankSignatureModulus_ : bankEncipherModulus_).begin());
}

void OrlanetChipcard::CheckPublicKey(LONG, BSTR hexModulus) {
  FittedBankModulus(hexModulus, kModulusBytes);
}

// The customer moduli are read from the card at each call, while the bank moduli come from memory
// and therefore need LoadKeys or ImportPublicKey first.
Bstr OrlanetChipcard::ReadKeyModulus(LONG keyId) {
  switch (keyId) {
  case kKeyCustomerSignature:
    return AsciiText(ReadPublicKey(0x01));
  case kKeyCustomerDecipher:
    return AsciiText(ReadPublicKey(0x06));
  case kKeyBankSignature:
    return AsciiText(crypto::BytesToHex(bankSignatureModulus_.data(), kModulusBytes));
  case kKeyBankEncipher:
    return AsciiText(crypto::BytesToHex(bankEncipherModulus_.data(), kModulusBytes));
  default:
    throw svCOM::Exception(E_INVALIDARG);
  }
}

// Gives a certificate only when LoadKeys has accepted it for the contact's user; otherwise the
// result is empty, even if the card holds one.
Bstr OrlanetChipcard::ReadKeyCertificate(LONG keyId) {
  if (keyId == kKeyCustomerSignature && RequireKeyRecord(keyId).CertificateType == 3)
    return certificate129_;
  if (keyId == kKeyCustomerDecipher && RequireKeyRecord(keyId).CertificateType == 3)
    return certificate134_;
  return Bstr(OLESTR(""));
}

void OrlanetChipcard::ActivateKey(LONG keyId) {
  if (keyId != kKeyCustomerSignature && keyId != kKeyCustomerDecipher && keyId != kKeyBankSignature &&
      keyId != kKeyBankEncipher)
    throw svCOM::Exception(E_NOTIMPL);
  KeyRecord& key = RequireKeyRecord(keyId);
  const LONG previous = key.State;
  // StoreKeyState takes the state from the key record, so it must be set before the call. If the
  // store throws, the former state is put back and the error passed on.
  key.State = kKeyStateActive;
  try {
    StoreKeyState(keyId);
  } catch (...) {
    key.State = previous;
    throw;
  }
}

Bstr OrlanetChipcard::GetContactXml() {
  return BuildContactXml("Orlanet");
}

} // namespace zev::cards
