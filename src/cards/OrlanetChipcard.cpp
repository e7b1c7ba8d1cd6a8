#include "cards/OrlanetChipcard.h"

#include <algorithm>
#include <cctype>

#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "cards/CardData.h"
#include "cards/ContactFields.h"
#include "cards/KeypadOutcome.h"
#include "cards/TextFields.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "crypto/SecureString.h"
#include "errors/Messages.h"
#include "errors/OleString.h"
#include "errors/svCOM.h"

namespace zev::cards {

using namespace contact;

namespace {

using crypto::Bytes;

constexpr const char* kSelectApplication = "00A4040C09D27600006748420100";
constexpr const char* kKeypadVerifyTemplate = "002000900826FFFFFFFFFFFFFF";
constexpr std::size_t kMaxPinDigits = 8;
constexpr std::size_t kKeyInformationBytes = 33;
constexpr std::size_t kMinRecordBytes = 200;
constexpr std::size_t kMaxCryptogramDigits = 192;
constexpr std::size_t kDigestDigits = 40;
constexpr std::size_t kCertificateChunk = 127;
// READ BINARY addresses 15 bits; a certificate that claims more than that is no certificate.
constexpr int kContactCount = 5;

// Contact record layout.
constexpr std::size_t kCustomerIdAt = 170, kCustomerIdWidth = 30;
constexpr std::size_t kState129At = 154;
constexpr std::size_t kState145At = 155, kNumber145At = 156, kVersion145At = 159;
constexpr std::size_t kState134At = 162;
constexpr std::size_t kState150At = 163, kNumber150At = 164, kVersion150At = 167;
constexpr std::size_t kDigitsWidth = 3;
constexpr std::uint8_t kEmptyRecord = 0xFF;

// Bank key file B300.
constexpr std::size_t kBankKeyBlockBytes = 154;
constexpr std::size_t kBankKeysPerContact = 2 * kBankKeyBlockBytes;
constexpr std::size_t kMaxBlockModulus = 128;

// Answer of READ PUBLIC KEY.
constexpr std::size_t kKeyFlagsAt = 6, kKeyLengthAt = 14, kKeyModulusAt = 20;
constexpr std::uint8_t kLeastSignificantFirst = 0x08;

// Host-supplied hex that goes into a command: only digits of even count, written upper case, so
// that it can never change the command around it.
std::string CommandHex(BSTR text) {
  std::string hex;
  for (OLECHAR c : OleStringView(text ? text : OLESTR(""), text ? SysStringLen(text) : 0)) {
    if (c > 0x7F || !std::isxdigit(static_cast<unsigned char>(c)))
      throw svCOM::Exception(E_INVALIDARG);
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (hex.size() % 2 != 0)
    throw svCOM::Exception(E_INVALIDARG);
  return hex;
}

Bstr AsciiText(std::string_view text) {
  return Bstr(OleString(text.begin(), text.end()));
}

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

LONG RecordDigits(const std::uint8_t* field) {
  return field[0] == 0xFF ? 0 : DigitField(field, kDigitsWidth);
}

// "%03d" of a number; one that needs more than the three bytes of its field is refused.
std::string ThreeDigits(LONG value) {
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
  CanChangePassphrase = false;
  CustomerSystemStatus = Bstr(OLESTR("1"));
  SecurityProcedureVersion = Bstr(OLESTR("1"));
}

OrlanetChipcard::~OrlanetChipcard() = default;

bool OrlanetChipcard::VerifyPin(BSTR passphrase, bool onReaderKeypad) {
  if (onReaderKeypad) {
    if (!VerifyPinOnKeypad())
      return false;
  } else {
    VerifyTypedPin(passphrase);
  }
  ReadKeyInformation();
  Transmit(kSelectApplication);
  certificate129_ = ReadCertificate(0xC001);
  certificate134_ = ReadCertificate(0xC301);
  return true;
}

bool OrlanetChipcard::VerifyPinOnKeypad() {
  ComPtr<IZEVCardTerminalPinPad> pinPad;
  ThrowIfFailed(Owner.Terminal().QueryInterface(IID_IZEVCardTerminalPinPad, pinPad.PutVoid()));
  Bstr commandTemplate = AsciiText(kKeypadVerifyTemplate);
  LONG status = 0;
  ThrowIfFailed(pinPad->SecureVerify(commandTemplate.Get(), 7, 0, 0, &status));
  return AcceptKeypadOutcome(status, kCommonKeypadRules);
}

void OrlanetChipcard::VerifyTypedPin(BSTR passphrase) {
  OleStringView pin(passphrase ? passphrase : OLESTR(""), passphrase ? SysStringLen(passphrase) : 0);
  if (pin.size() > kMaxPinDigits ||
      !std::all_of(pin.begin(), pin.end(), [](OLECHAR c) { return c >= OLESTR('0') && c <= OLESTR('9'); }))
    throw svCOM::Error(E_INVALIDARG, msg::kPinInvalid);
  // A format-2 PIN block: nibble 2, the digit count, the digits, F up to eight bytes.
  crypto::SecureString command("00200010082");
  command.push_back(static_cast<char>('0' + pin.size()));
  for (OLECHAR c : pin)
    command.push_back(static_cast<char>(c));
  command.append(2 * kMaxPinDigits - 2 - pin.size(), 'F');
  Transmit(command);
}

void OrlanetChipcard::ReadKeyInformation() {
  Bytes info = AnswerBytes(Transmit("00B0910000"));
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

Bstr OrlanetChipcard::ReadCertificate(unsigned fileId) {
  Transmit(Format("00A4000C02%04X", fileId));
  Bytes header = AnswerBytes(Transmit("00B0000004"));
  if (header.size() != 4)
    ThrowCardDataError();
  if (header == Bytes{0xFF, 0xFF, 0xFF, 0xFF})
    return Bstr(OLESTR(""));
  std::size_t remaining = static_cast<std::size_t>(header[2]) << 8 | header[3];
  std::size_t offset = header.size();
  if (remaining > 0 && offset + remaining - 1 > kMaxBinaryOffset)
    ThrowCardDataError();
  std::string certificate = crypto::BytesToHex(header);
  while (remaining > 0) {
    std::size_t chunk = std::min(remaining, kCertificateChunk);
    Bytes part = AnswerBytes(
        Transmit(Format("00B0%04X%02X", static_cast<unsigned>(offset), static_cast<unsigned>(chunk))));
    if (part.size() != chunk)
      ThrowCardDataError();
    certificate += crypto::BytesToHex(part);
    remaining -= chunk;
    offset += chunk;
  }
  return AsciiText(certificate);
}

LONG OrlanetChipcard::GetContactCapacity() {
  return kContactCount;
}

LONG OrlanetChipcard::GetDefaultContactIndex() {
  for (LONG i = 1; i <= kContactCount; ++i) {
    SelectContact(i);
    if (CommunicationsService.View() == OLESTR("2"))
      return i;
  }
  throw svCOM::Error(E_FAIL, msg::kNotPersonalised);
}

void OrlanetChipcard::SelectContact(LONG contactIndex) {
  if (contactIndex < 0 || contactIndex > kContactCount)
    throw svCOM::Exception(E_INVALIDARG);
  Bytes record = AnswerBytes(Transmit(Format("00B2%02X9400", contactIndex)));
  if (record.size() < kMinRecordBytes || record.size() > kMaxRecordBytes)
    ThrowCardDataError();
  recordLength_ = static_cast<std::uint32_t>(record.size());
  record_.fill(0);
  std::copy(record.begin(), record.end(), record_.begin());

  for (Bstr* text : {&CountryCode, &BankCode, &UserID, &CustomerID, &BankUserID, &CommunicationsService,
                     &CommunicationsAddress, &CommunicationsAddressSuffix})
    text->Reset();
  const std::uint8_t* r = record_.data();
  if (r[0] == kEmptyRecord)
    return;

  ReadContactFields(r, *this);
  BankUserID = ReadTextField(r + kBankUserIdAt, kBankUserIdWidth);
  CustomerID = ReadTextField(r + kCustomerIdAt, kCustomerIdWidth);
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
  OleStringView cid = CID.View();
  Bstr cardUser(cid.size() >= 5 ? cid.substr(4, cid.size() - 5) : OleStringView());
  if (!TextsDiffer(cardUser.Get(), UserID.Get())) {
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

  std::size_t significant = 0;
  Bytes signature =
      crypto::HexToBytesRightAligned(ReadPublicKey(0x90 + ContactIndex()), kModulusBytes, &significant);
  std::copy(signature.begin(), signature.end(), bankSignatureModulus_.begin());
  Bytes encipher =
      crypto::HexToBytesRightAligned(ReadPublicKey(0x95 + ContactIndex()), kModulusBytes, &significant);
  std::copy(encipher.begin(), encipher.end(), bankEncipherModulus_.begin());
}

std::string OrlanetChipcard::ReadPublicKey(unsigned reference) {
  Bytes answer = AnswerBytes(Transmit(Format("80F09C0001%02X00", reference)));
  if (answer.size() <= kKeyLengthAt)
    ThrowCardDataError();
  std::size_t length = answer[kKeyLengthAt];
  if (answer.size() < kKeyModulusAt + length)
    ThrowCardDataError();
  Bytes modulus(answer.begin() + kKeyModulusAt, answer.begin() + kKeyModulusAt + length);
  if (answer[kKeyFlagsAt] & kLeastSignificantFirst)
    std::reverse(modulus.begin(), modulus.end());
  return crypto::BytesToHex(modulus);
}

void OrlanetChipcard::StoreContact(bool erase) {
  RequireRecord();
  RequireContactIndex();
  RecordImage image = record_;
  if (erase) {
    image.fill(kEmptyRecord);
    WriteRecord(image);
    return;
  }
  LONG service = LeadingNumber(CommunicationsService.Get());
  bool numericSuffix = (service & 0x0F) == 2;
  LONG port = LeadingNumber(CommunicationsAddressSuffix.Get());
  // Nothing is cut: a value that does not fit its field leaves the record untouched.
  CheckFits(CountryCode.Get(), kCountryCodeWidth);
  CheckFits(BankCode.Get(), kBankCodeWidth);
  CheckFits(UserID.Get(), kUserIdWidth);
  CheckFits(CommunicationsAddress.Get(), kAddressWidth);
  if (numericSuffix ? port > 0xFFFF || port < 0
                    : TextLength(CommunicationsAddressSuffix.Get()) > kSuffixWidth)
    throw svCOM::Exception(DISP_E_OVERFLOW);
  CheckFits(BankUserID.Get(), kBankUserIdWidth);
  CheckFits(CustomerID.Get(), kCustomerIdWidth);
  RequireOneByteTexts(*this);

  std::uint8_t* r = image.data();
  WriteContactFields(r, *this);
  WriteTextField(r + kBankUserIdAt, kBankUserIdWidth, BankUserID.Get());
  WriteTextField(r + kCustomerIdAt, kCustomerIdWidth, CustomerID.Get());
  WriteRecord(image);
}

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
  Transmit(Format("00DC%02X94", ContactIndex()) + LcField(recordLength_) +
           crypto::BytesToHex(image.data(), recordLength_));
  record_ = image;
}

void OrlanetChipcard::RequireRecord() const {
  if (recordLength_ == 0)
    ThrowCardDataError();
}

void OrlanetChipcard::RequireContactIndex() const {
  if (ContactIndex() < 1 || ContactIndex() > kContactCount)
    throw svCOM::Exception(E_INVALIDARG);
}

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
  std::string cryptogram = CommandHex(hexCryptogram);
  Transmit("002241B806840106830106");
  std::string command = "002A80866100";
  command.append(kMaxCryptogramDigits - cryptogram.size(), '0');
  command += cryptogram;
  command += "00";
  std::string answer = Transmit(command);
  if (!IsHexBytes(answer))
    ThrowCardDataError();
  return AsciiText(answer);
}

Bstr OrlanetChipcard::SignMessageDigest(LONG, BSTR hexDigest) {
  std::string digest = CommandHex(hexDigest);
  if (digest.size() != kDigestDigits)
    throw svCOM::Exception(E_INVALIDARG);
  Transmit("002241B606840101830101");
  Transmit("002A908114" + digest);
  std::string signature = Transmit("002A9E9A00");
  if (!IsHexBytes(signature))
    ThrowCardDataError();
  IncrementSignatureCounter();
  return AsciiText(crypto::BytesToHex(crypto::HexToBytes(signature, signature.size() / 2)));
}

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
  if (signatureCounter_ == -1) {
    std::string answer = Transmit("00B2018400");
    if (answer.size() < 8 || !IsHexBytes(answer))
      ThrowCardDataError();
    signatureCounter_ = static_cast<LONG>(crypto::HexToInt(answer, 8));
  }
  return signatureCounter_;
}

void OrlanetChipcard::IncrementSignatureCounter() {
  std::uint32_t next = static_cast<std::uint32_t>(GetSignatureID()) + 1;
  signatureCounter_ = static_cast<LONG>(next);
  Transmit(Format("00DC018404%08X", next));
}

void OrlanetChipcard::ImportPublicKey(LONG keyId, BSTR hexModulus) {
  if (keyId != kKeyBankSignature && keyId != kKeyBankEncipher)
    throw svCOM::Exception(E_INVALIDARG);
  RequireContactIndex();
  Bytes modulus = FittedModulus(hexModulus, kModulusBytes);
  std::size_t first = static_cast<std::size_t>(
      std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; }) - modulus.begin());
  std::size_t n = kModulusBytes - first;
  bool signature = keyId == kKeyBankSignature;
  std::uint8_t reference = static_cast<std::uint8_t>((signature ? 0x90 : 0x95) + ContactIndex());

  Bytes block(kBankKeyBlockBytes, 0);
  block[0] = reference;
  const std::uint8_t usage[9] = {
      0x00, 0x8E, 0x8A, 0x0F, 0x80, 0x01, static_cast<std::uint8_t>(signature ? 0x08 : 0x02), 0x80, 0x8E};
  std::copy(std::begin(usage), std::end(usage), block.begin() + 1);
  const std::uint8_t lengths[9] = {0x08,
                                   0x01,
                                   0x01,
                                   0x10,
                                   static_cast<std::uint8_t>(n),
                                   0x13,
                                   0x04,
                                   0x00,
                                   static_cast<std::uint8_t>(kMaxBlockModulus - n)};
  std::copy(std::begin(lengths), std::end(lengths), block.begin() + 10);
  block[19] = reference;
  std::copy(modulus.begin() + static_cast<std::ptrdiff_t>(first), modulus.end(), block.begin() + 20);
  const std::uint8_t exponent[4] = {0x00, 0x01, 0x00, 0x01};
  std::copy(std::begin(exponent), std::end(exponent), block.begin() + 20 + static_cast<std::ptrdiff_t>(n));

  std::size_t offset = static_cast<std::size_t>(ContactIndex() - 1) * kBankKeysPerContact + 1 +
                       (signature ? 0 : kBankKeyBlockBytes);
  Transmit("00A4000002B300");
  Transmit(Format("00D6%04X9A", static_cast<unsigned>(offset)) + crypto::BytesToHex(block));
  std::copy(modulus.begin(), modulus.end(),
            (signature ? bankSignatureModulus_ : bankEncipherModulus_).begin());
}

void OrlanetChipcard::CheckPublicKey(LONG, BSTR hexModulus) {
  FittedModulus(hexModulus, kModulusBytes);
}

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
