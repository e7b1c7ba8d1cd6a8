#include "KavioZKAChipcard.h"

#include <algorithm>

#include <windows.h>
#include <zev/ComPtr.h>

#include "KavioZKAText.h"
#include "base/OleString.h"
#include "base/SecureString.h"
#include "cards/CardData.h"
#include "cards/KeypadOutcome.h"
#include "cards/SimpleTlv.h"
#include "cards/TextFields.h"
#include "crypto/PublicKeyOps.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

using crypto::Bytes;
using namespace zka;

namespace {

constexpr std::uint8_t kPinReference = 0x03;
// The signature counter in the signature key's description.
constexpr std::uint8_t kCounterTag = 0x91;
// SELECT of an EF under the current DF; READ RECORD of the record numbered P1 of the current EF.
constexpr std::uint8_t kSelectUnderDf = 0x02;
constexpr std::uint8_t kRecordOfCurrentFile = 0x04;

const Command kSelectMasterFile = SelectFile(0x3F00);
const Command kSelectCardIdentification = SelectFile(0x0003, kSelectUnderDf);
const Command kReadFirstRecord = ReadRecord(1, kRecordOfCurrentFile);
const Command kSelectSignatureApp = SelectAid(ZKAChipcard::kSignatureApplicationId);
const Command kSelectKeyFiles = SelectFile(0x1F00, kSelectUnderDf);
const Command kSelectKeyDescriptions = SelectFile(0x0013, kSelectUnderDf);
const Command kRestoreSecurityEnvironment = ManageSecurityEnvironment(0xF3, 0x01);
// The VERIFY whose PIN the reader's keypad fills in.
const Command kVerifyOnKeypad = Verify(kPinReference, {});
// MANAGE SECURITY ENVIRONMENT SET: the key for the signature, the key for deciphering, and the
// deciphering key of a card whose signature key also deciphers.
constexpr std::uint8_t kSignatureKeyTemplate[] = {0x84, 0x03, 0x00, 0x02, 0xFF, 0x89, 0x02, 0x23, 0x13};
constexpr std::uint8_t kDecipherKeyTemplate[] = {0x95, 0x01, 0x40, 0x84, 0x03, 0x80,
                                                 0x03, 0xFF, 0x89, 0x02, 0x11, 0x30};
constexpr std::uint8_t kTwoKeyDecipherKeyTemplate[] = {0x84, 0x01, 0x82, 0x80, 0x01, 0x1A};
const Command kSetSignatureKey = ManageSecurityEnvironment(0x41, 0xA4, kSignatureKeyTemplate);
const Command kSetDecipherKey = ManageSecurityEnvironment(0x41, 0xB8, kDecipherKeyTemplate);
const Command kSetTwoKeyDecipherKey = ManageSecurityEnvironment(0x41, 0xB8, kTwoKeyDecipherKeyTemplate);
const Command kGetChallenge = GetChallenge(8);
// DigestInfo of SHA-1, ahead of the digest in INTERNAL AUTHENTICATE.
constexpr std::uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// The padding indicator ahead of the cryptogram of PSO DECIPHER.
constexpr std::uint8_t kPaddingIndicator = 0x81;

// CHANGE REFERENCE DATA on the reader: its own command byte, the display text (TLV 50) and the
// command to perform (TLV 52: the reader's control bytes, then the APDU without data).
constexpr std::uint8_t kReaderChangePin = 0x26;
constexpr std::uint8_t kReaderDisplayTag = 0x50;
constexpr std::uint8_t kReaderCommandTag = 0x52;
constexpr char kReaderDisplayText[] = "Bitte Karten-\nPIN eingeben ";
constexpr std::uint8_t kReaderControl[] = {0x01, 0x06, 0x00};

constexpr char kZkaBankKeyTooShort[] =
    "Der \xF6"
    "ffentliche Schl\xFC"
    "ssel des Kreditinstituts ist f\xFC"
    "r die von Ihnen verwendete Chipkarte zu kurz. Bitte stellen Sie in ihren HBCI Kontaktdaten die "
    "verwendete HBCI Version auf 3.0 um.";

// The pieces in which the kind reads its transparent files.
constexpr std::size_t kBinaryPiece = 128;
// PERFORM SECURITY OPERATION carries the padding indicator and the cryptogram in a one-byte Lc.
constexpr std::size_t kMaxCryptogramBytes = 254;
constexpr std::size_t kMaxPinLength = 255;
constexpr std::size_t kMaxPinChangeLength = 40;

constexpr StatusWordRule kZkaStatusRules[] = {
    {0x6282, 0xFFFF, StatusMeaning::EndOfFile},
    {0x6100, 0xFF00, StatusMeaning::CardError},
};
const StatusWordTable kZkaStatusWords{kZkaStatusRules};
// A typed PIN: the card in its first-use state shares the error of a keypad time-out.
constexpr StatusWordRule kTypedVerifyStatusRules[] = {
    {0x6400,
     0xFFFF,
     StatusMeaning::TransportPin,
     {static_cast<HRESULT>(0x8010006F), msg::kTransportPinOrTimeout, kZkaErrorSource,
      kLineTypedVerifyTransportPin}},
};
const StatusWordTable kTypedVerifyStatusWords{kTypedVerifyStatusRules, &kZkaStatusWords};

// The card reports its own time-out as 6400 and shares the error with the reader's; a status word
// other than these and 9000 is a PIN the card refused, not an error.
constexpr StatusWordError kKeypadVerifyTimeout{static_cast<HRESULT>(0x8010006F), msg::kTransportPinOrTimeout,
                                               kZkaErrorSource, kLineKeypadVerifyTimeout};
constexpr StatusWordRule kKeypadVerifyStatusRules[] = {
    {0x6400, 0xFFFF, StatusMeaning::TransportPin, kKeypadVerifyTimeout},
    {0x6983,
     0xFFFF,
     StatusMeaning::Blocked,
     {static_cast<HRESULT>(0x80046983), msg::kCardLocked, kZkaErrorSource, kLineKeypadVerifyBlocked}},
    {0x0000, 0x0000, StatusMeaning::Refused},
};
const StatusWordTable kKeypadVerifyStatusWords{kKeypadVerifyStatusRules};
const KeypadRules kKeypadVerifyRules{kKeypadVerifyTimeout, kKeypadVerifyStatusWords};
const KeypadRules kKeypadChangeRules{
    {RPC_E_TIMEOUT, msg::kPinPadTimeout, kZkaErrorSource, kLineReaderChangePinTimeout}};

std::size_t Length(BSTR text) {
  return text ? SysStringLen(text) : 0;
}

// The PIN's characters as card bytes in the thread's ANSI code page.
crypto::SecureBytes PinBytes(BSTR pin) {
  const int n = static_cast<int>(Length(pin));
  if (n == 0)
    return {};
  const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, pin, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
  crypto::SecureBytes bytes(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_THREAD_ACP, 0, pin, n, reinterpret_cast<char*>(bytes.data()), size, nullptr,
                      nullptr);
  return bytes;
}

Command LowerCaseLc(Command command) {
  command.LowerCaseLc = true;
  return command;
}

crypto::Bytes ReaderChangePinCommand() {
  const std::size_t displayLength = sizeof kReaderDisplayText - 1;
  const crypto::SecureBytes change = ChangeReferenceData(kPinReference, {}).Encode();
  const std::uint8_t display[] = {kReaderDisplayTag, static_cast<std::uint8_t>(displayLength)};
  const std::uint8_t perform[] = {kReaderCommandTag,
                                  static_cast<std::uint8_t>(sizeof kReaderControl + change.size())};
  crypto::Bytes command{kReaderChangePin};
  command.insert(command.end(), std::begin(display), std::end(display));
  command.insert(command.end(), kReaderDisplayText, kReaderDisplayText + displayLength);
  command.insert(command.end(), std::begin(perform), std::end(perform));
  command.insert(command.end(), std::begin(kReaderControl), std::end(kReaderControl));
  command.insert(command.end(), change.begin(), change.end());
  return command;
}

// The key files (A1) name the certificate's file (85); a key description carries the signature
// counter (91, 0000 for a key not described) and the key's reference with its file (84).
constexpr std::uint8_t kKeyFilesTag = 0xA1;
constexpr std::uint8_t kCertificateFileTag = 0x85;
constexpr std::uint8_t kKeyReferenceTag = 0x84;

std::uint16_t FileIdentifier(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint16_t>(high << 8 | low);
}

// The shortest bank key this card kind accepts: 1024 bits.
constexpr std::size_t kMinBankKeyBytes = 128;

Bstr HexText(const Bytes& bytes) {
  return Bstr(crypto::BytesToHexW(bytes));
}

} // namespace

ZKAChipcard::ZKAChipcard(CardChannel& owner) : Chipcard(owner) {
  customerSystemStatus_ = Bstr(OLESTR("1"));
  canChangePassphrase_ = true;
}

ZKAChipcard::~ZKAChipcard() = default;

const StatusWordTable& ZKAChipcard::StatusWords() {
  return kZkaStatusWords;
}

void ZKAChipcard::Open() {
  Transmit(kSelectMasterFile);
  Transmit(kSelectCardIdentification);
  cid_ = Bstr::FromAnsi(Transmit(kReadFirstRecord).Text);
}

bool ZKAChipcard::VerifyPin(BSTR passphrase, bool onReaderKeypad) {
  if (onReaderKeypad) {
    Owner.RequireInterface(IID_IZEVCardTerminalPinPad, {kZkaErrorSource, __LINE__});
    Transmit(kRestoreSecurityEnvironment);
    const LONG result = Owner.SecureVerify(kVerifyOnKeypad, 6, 0, 1, {kZkaErrorSource, kLineKeypadVerify});
    return AcceptKeypadOutcome(result, kKeypadVerifyRules);
  }

  // VERIFY without data only asks for the PIN's state: a card another program left verified would
  // answer 9000 to it.
  if (Length(passphrase) == 0)
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  Transmit(kRestoreSecurityEnvironment);
  if (Length(passphrase) > kMaxPinLength)
    return false;
  const Command verify = Verify(kPinReference, PinBytes(passphrase));
  if (verify.Data.size() > kMaxPinLength)
    return false;
  Transmit(verify, kTypedVerifyStatusWords);
  return true;
}

void ZKAChipcard::ChangePin(BSTR oldPassphrase, BSTR newPassphrase) {
  if (Length(oldPassphrase) + Length(newPassphrase) > kMaxPinChangeLength)
    throw svCOM::Error(E_FAIL, "PIN too long", kZkaErrorSource, kLinePinTooLong);
  holdsNewPin_ = false;
  const crypto::SecureBytes newPin = PinBytes(newPassphrase);
  Command change = LowerCaseLc(ChangeReferenceData(kPinReference, PinBytes(oldPassphrase)));
  change.Append(newPin);
  if (change.Data.size() > kMaxPinChangeLength)
    throw svCOM::Error(E_FAIL, "PIN too long", kZkaErrorSource, kLinePinTooLong);

  Transmit(change);
  holdsNewPin_ = true;
  Transmit(LowerCaseLc(Verify(kPinReference, newPin)), kZkaStatusWords);
}

HRESULT ZKAChipcard::ChangePinOnReader() {
  Owner.RequireInterface(IID_IZEVCardTerminalControl, {kZkaErrorSource, __LINE__});
  Transmit(kRestoreSecurityEnvironment);
  const LONG result =
      Owner.ExecuteReaderCommand(ReaderChangePinCommand(), {kZkaErrorSource, kLineReaderChangePin});
  return AcceptKeypadOutcome(result, kKeypadChangeRules) ? S_OK : S_FALSE;
}

void ZKAChipcard::StoreKeyState(LONG) {}

const crypto::Bytes* ZKAChipcard::CardKeyModulus(LONG keyId) const {
  switch (keyId) {
  case 129:
    return &modulus129_;
  case 134:
    return &modulus134_;
  case 258:
    return &modulus258_;
  default:
    return nullptr;
  }
}

Answer ZKAChipcard::ReadBinaryPiece(std::size_t offset, std::size_t length) {
  Answer answer = Exchange(ReadBinary(offset, length));
  // A card never answers more than it was asked for; more would not fit the file's field.
  if (answer.Data.size() > length)
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
  return answer;
}

Bytes ZKAChipcard::ReadBinaryFile() {
  Bytes collected;
  for (std::size_t offset = 0;; offset += kBinaryPiece) {
    // A card that answers 9000 to every offset would otherwise make us read forever.
    if (offset > kMaxBinaryOffset)
      throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
    const Answer answer = ReadBinaryPiece(offset, kBinaryPiece);
    const StatusMeaning meaning = kZkaStatusWords.MeaningOf(answer.StatusWord);
    if (meaning == StatusMeaning::Success || meaning == StatusMeaning::EndOfFile)
      collected.insert(collected.end(), answer.Data.begin(), answer.Data.end());
    if (meaning != StatusMeaning::Success)
      return collected;
  }
}

Bytes ZKAChipcard::ReadDerObject() {
  Bytes collected;
  std::size_t total = 0;
  std::size_t offset = 0;
  std::size_t piece = kBinaryPiece;
  for (bool first = true;; first = false) {
    if (!first)
      piece = std::min(total - offset, kBinaryPiece);
    const Answer answer = ReadBinaryPiece(offset, piece);
    const StatusMeaning meaning = kZkaStatusWords.MeaningOf(answer.StatusWord);
    if (meaning == StatusMeaning::Success || meaning == StatusMeaning::EndOfFile)
      collected.insert(collected.end(), answer.Data.begin(), answer.Data.end());
    if (meaning != StatusMeaning::Success)
      break;
    if (first) {
      // A SEQUENCE with a two-byte length: 30 82 and the length.
      if (collected.size() < 4 || collected[0] != 0x30 || collected[1] != 0x82)
        return {};
      const std::size_t length = std::size_t{collected[2]} << 8 | collected[3];
      if (length == 0)
        return {};
      total = length + 4;
      if (total > kMaxCertificateBytes)
        throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
    }
    offset += piece;
    // The first piece may already hold the whole object and more of the file.
    if (offset >= total)
      break;
  }
  if (total != 0 && collected.size() > total)
    collected.resize(total);
  return collected;
}

Bytes ZKAChipcard::ReadPublicModulus() {
  const Bytes file = ReadBinaryFile();
  // The modulus object: 81 82 and a two-byte length.
  if (file.size() < 4 || file[0] != 0x81 || file[1] != 0x82)
    return {};
  const std::size_t length = std::size_t{file[2]} << 8 | file[3];
  if (length > kMaxModulusBytes || file.size() < 4 + length)
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
  return Bytes(file.begin() + 4, file.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

Bytes ZKAChipcard::ReadSignatureCertificate() {
  Transmit(kSelectSignatureApp);
  Transmit(kSelectKeyFiles);
  const Bytes keyFiles = ReadBinaryFile();
  const std::optional<ByteSpan> files = FindTlv(keyFiles, kKeyFilesTag);
  const std::optional<ByteSpan> certificateFile = files ? FindTlv(*files, kCertificateFileTag) : std::nullopt;
  const bool named = certificateFile && !certificateFile->empty();
  // The identifier goes into a SELECT: anything but two bytes would change the command.
  if (named && certificateFile->size() != 2)
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);

  Transmit(kSelectKeyDescriptions);
  if (!named)
    return {};
  Transmit(SelectFile(FileIdentifier((*certificateFile)[0], (*certificateFile)[1]), kSelectUnderDf));
  return ReadDerObject();
}

ZKAChipcard::KeyFile ZKAChipcard::ReadKeyFile(std::uint8_t record) {
  Transmit(kSelectKeyDescriptions);
  const Answer description = Transmit(ReadRecord(record, kRecordOfCurrentFile));
  KeyFile file;
  const std::optional<ByteSpan> counter = FindTlv(description.Data, kCounterTag);
  file.Described = !(counter && counter->size() == 2 && (*counter)[0] == 0 && (*counter)[1] == 0);
  if (!file.Described)
    return file;
  // A description without a whole file identifier names no key file, as one whose file does not
  // answer; the other keys are read on.
  const std::optional<ByteSpan> reference = FindTlv(description.Data, kKeyReferenceTag);
  if (!reference || reference->size() < 6)
    return file;
  const Command select = SelectFile(FileIdentifier((*reference)[4], (*reference)[5]), kSelectUnderDf);
  if (StatusWords().Succeeded(Exchange(select).StatusWord))
    file.Modulus = ReadPublicModulus();
  return file;
}

ZKAChipcard::CardKeyFiles ZKAChipcard::ReadCardKeyFiles() {
  CardKeyFiles files;
  files.Certificate = ReadSignatureCertificate();
  for (std::size_t i = 0; i < std::size(kKeyDescriptions); ++i)
    files.Keys[i] = ReadKeyFile(kKeyDescriptions[i].Record);
  return files;
}

ZKAChipcard::KeyNumbers ZKAChipcard::DeriveKeyNumbers(const CardKeyFiles& files, OleStringView stored,
                                                      const Bstr& securityProcedureVersion, bool twoKeyCard) {
  KeyNumbers numbers;
  numbers.SecurityProcedureVersion = securityProcedureVersion;
  LONG* const k = numbers.K;
  if (stored.empty() && securityProcedureVersion.Empty()) {
    numbers.SecurityProcedureVersion = Bstr(files.Certificate.empty() ? OLESTR("5") : OLESTR("3"));
    numbers.StoreAgain = true;
  }
  if (stored.size() == 18 || stored.size() == 12) {
    for (std::size_t i = 0; i < stored.size() / 3; ++i)
      k[i] = DecimalValue(stored.substr(3 * i, 3));
    if (stored.size() == 12) {
      k[4] = k[0];
      k[5] = k[1];
    }
    if (numbers.SecurityProcedureVersion.Empty())
      numbers.SecurityProcedureVersion = Bstr::FromAnsi(Format("%d", k[0]));
  } else {
    const LONG v = DecimalValue(numbers.SecurityProcedureVersion.View());
    k[0] = k[2] = k[4] = v;
    k[1] = k[3] = k[5] = 1;
    numbers.StoreAgain = true;
  }
  // A card whose signature key also deciphers has no key file of its own for key 134.
  numbers.TwoKey = twoKeyCard;
  if (!files.Keys[0].Modulus.empty() && !files.Keys[1].Modulus.empty()) {
    numbers.TwoKey = files.Keys[2].Modulus.empty();
    if (numbers.TwoKey) {
      k[2] = k[0];
      k[3] = k[1];
    }
  }
  numbers.Text =
      Bstr::FromAnsi(numbers.TwoKey ? Format("%03u%03u%03u%03u", k[0], k[1], k[2], k[3])
                                    : Format("%03u%03u%03u%03u%03u%03u", k[0], k[1], k[2], k[3], k[4], k[5]));
  return numbers;
}

void ZKAChipcard::StoreCardKeys(CardKeyFiles files, const KeyNumbers& numbers) {
  signatureCertificate_ = std::move(files.Certificate);
  securityProcedureVersion_ = numbers.SecurityProcedureVersion;
  for (std::size_t i = 0; i < std::size(kKeyDescriptions); ++i) {
    if (!files.Keys[i].Described)
      continue;
    KeyRecord& key = RequireKeyRecord(kKeyDescriptions[i].KeyId);
    key.Number = numbers.K[kKeyDescriptions[i].NumberAt];
    key.Version = numbers.K[kKeyDescriptions[i].NumberAt + 1];
    key.CertificateType = 0;
  }
  RequireKeyRecord(129).CertificateType = signatureCertificate_.empty() ? 0 : 3;

  Bytes& m258 = files.Keys[0].Modulus;
  Bytes& m129 = files.Keys[1].Modulus;
  Bytes& m134 = files.Keys[2].Modulus;
  if (!m258.empty() && !m129.empty()) {
    modulus258_ = std::move(m258);
    modulus129_ = std::move(m129);
    if (numbers.TwoKey) {
      KeyRecord& decipherKey = RequireKeyRecord(134);
      decipherKey.Number = numbers.K[0];
      decipherKey.Version = numbers.K[1];
      modulus134_ = modulus129_;
    } else {
      modulus134_ = std::move(m134);
    }
  } else {
    modulus129_.clear();
    modulus134_.clear();
    if (!m258.empty())
      modulus258_ = std::move(m258);
  }
  twoKeyCard_ = numbers.TwoKey;

  if (numbers.StoreAgain) {
    keyNumbersAndVersions_ = numbers.Text;
    // Only a record that was read, and not one the host erased: the numbers stay in the object.
    if (ContactWasRead() && !contactErased_)
      StoreContact(contact_);
  }
  keyDataRead_ = true;
}

void ZKAChipcard::ReadCardKeys() {
  CardKeyFiles files = ReadCardKeyFiles();
  const KeyNumbers numbers =
      DeriveKeyNumbers(files, keyNumbersAndVersions_.View(), securityProcedureVersion_, twoKeyCard_);
  StoreCardKeys(std::move(files), numbers);
}

void ZKAChipcard::LoadKeys() {
  RequireKeyRecord(134).State = kKeyStateActive;
  RequireKeyRecord(129).State = kKeyStateActive;
  for (LONG bankKey : {150, 145}) {
    KeyRecord& key = RequireKeyRecord(bankKey);
    key.State = 0;
    key.Number = 0;
    key.Version = 0;
  }
  if (!keyDataRead_)
    ReadCardKeys();
}

Bstr ZKAChipcard::SignMessageDigest(LONG, BSTR hexDigest) {
  const OleStringView digest(hexDigest ? hexDigest : OLESTR(""), Length(hexDigest));
  if (digest.size() != 2 * crypto::kDigestBytes || !IsHexText(digest))
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  Transmit(kSelectSignatureApp);
  Transmit(kSetSignatureKey);
  Command sign{0x00, ins::kInternalAuthenticate, 0x00, 0x82};
  sign.Append(kSha1DigestInfo).Append(crypto::HexToBytes(digest, crypto::kDigestBytes));
  sign.Le = kLeMaximum;
  return Bstr::FromAnsi(Transmit(sign).Text);
}

Bstr ZKAChipcard::DecryptSessionKey(LONG, BSTR hexCryptogram) {
  const OleStringView cryptogram(hexCryptogram ? hexCryptogram : OLESTR(""), Length(hexCryptogram));
  if (cryptogram.size() % 2 != 0 || cryptogram.size() > 2 * kMaxCryptogramBytes || !IsHexText(cryptogram))
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  if (!keyDataRead_)
    ReadCardKeys();
  Transmit(kSelectSignatureApp);
  Transmit(kRestoreSecurityEnvironment);
  Transmit(twoKeyCard_ ? kSetTwoKeyDecipherKey : kSetDecipherKey);
  Bytes data{kPaddingIndicator};
  const Bytes block = crypto::HexToBytes(cryptogram, cryptogram.size() / 2);
  data.insert(data.end(), block.begin(), block.end());
  return Bstr::FromAnsi(Transmit(LowerCaseLc(PerformSecurityOperation(0x80, 0x86, data, kLeMaximum))).Text);
}

Bstr ZKAChipcard::EncryptSessionKey(LONG, BSTR hexSessionKey) {
  if (bankCipherKey_.empty())
    throw svCOM::Error(E_FAIL, "Missing BankCipherKey", kZkaErrorSource, kLineMissingBankCipherKey);
  const std::size_t n = Length(hexSessionKey) / 2;
  if (n >= 1024)
    throw svCOM::Error(E_FAIL, "Sessionkey too long", kZkaErrorSource, kLineSessionKeyTooLong);
  // The block is padded for this key's own length, so the cryptogram is exactly as long as its modulus.
  const std::size_t keyLength = bankCipherKey_.size();
  if (keyLength > crypto::kMaxModulusBytes)
    throw svCOM::Error(E_FAIL, "Public Key too long", kZkaErrorSource, __LINE__);
  if (n + 11 > keyLength)
    throw svCOM::Error(E_FAIL, "Sessionkey too long", kZkaErrorSource, __LINE__);

  std::size_t significant = 0;
  const Bytes sessionKey =
      crypto::HexToBytesRightAligned(hexSessionKey, Length(hexSessionKey), n, &significant);
  const std::optional<Bytes> block = crypto::Pkcs1Type2Pad(keyLength, sessionKey.data(), sessionKey.size());
  if (!block)
    throw svCOM::Error(E_FAIL, "Random source failed", kZkaErrorSource, __LINE__);
  return HexText(crypto::RsaPublicOperation(keyLength, bankCipherKey_.data(), block->data()));
}

bool ZKAChipcard::VerifySignature(LONG, BSTR hexDigest, BSTR hexSignature) {
  const std::size_t a = Length(hexSignature);
  const std::size_t d = Length(hexDigest);
  if (a >= 2048)
    throw svCOM::Error(E_FAIL, "Signature too long", kZkaErrorSource, kLineSignatureTooLong);
  if (d >= 2048)
    throw svCOM::Error(E_FAIL, "MessageDigest too long", kZkaErrorSource, kLineDigestTooLong);
  if (d / 2 < crypto::kDigestBytes)
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  if (bankSignatureKey_.empty())
    throw svCOM::Error(E_FAIL, "Missing BankSignatureKey", kZkaErrorSource, __LINE__);
  // Always the whole key in its own length: a caller-chosen length would check against a prefix
  // of the modulus, which a forger can factor.
  const std::size_t L = bankSignatureKey_.size();
  if (L > crypto::kMaxModulusBytes)
    throw svCOM::Error(E_FAIL, "Public Key too long", kZkaErrorSource, __LINE__);

  std::size_t significant = 0;
  const Bytes digest = crypto::HexToBytesRightAligned(hexDigest, d, d / 2, &significant);
  const Bytes signature = crypto::HexToBytesRightAligned(hexSignature, a, L, &significant);
  // A signature is a value below the modulus; anything longer or larger is no signature of this key.
  if (significant > L || !std::lexicographical_compare(signature.begin(), signature.end(),
                                                       bankSignatureKey_.begin(), bankSignatureKey_.end()))
    return false;
  return crypto::VerifyDigestSuffix(digest.data(), L, bankSignatureKey_.data(), signature.data());
}

void ZKAChipcard::CheckPublicKey(LONG keyId, BSTR hexModulus) {
  const std::size_t m = Length(hexModulus);
  if (m < 256)
    throw svCOM::Error(E_FAIL, kZkaBankKeyTooShort, kZkaErrorSource, kLineBankKeyTooShort);
  if (m >= 2048)
    throw svCOM::Error(E_FAIL, "Public Key too long", kZkaErrorSource, kLineBankKeyTooLong);
  if (keyId != 150 && keyId != 145)
    throw svCOM::Error(E_FAIL, "Unknown KeyID", kZkaErrorSource, kLineUnknownBankKeyId);
  if (BankKeyValue(hexModulus).size() < kMinBankKeyBytes)
    throw svCOM::Error(E_FAIL, kZkaBankKeyTooShort, kZkaErrorSource, __LINE__);
}

void ZKAChipcard::ImportPublicKey(LONG keyId, BSTR hexModulus) {
  CheckPublicKey(keyId, hexModulus);
  (keyId == 150 ? bankCipherKey_ : bankSignatureKey_) = BankKeyValue(hexModulus);
}

// The key's length is that of its value; leading zero bytes would pad blocks beyond the modulus.
Bytes ZKAChipcard::BankKeyValue(BSTR hexModulus) {
  const std::size_t m = Length(hexModulus);
  std::size_t significant = 0;
  Bytes modulus = crypto::HexToBytesRightAligned(hexModulus, m, m / 2, &significant);
  modulus.erase(modulus.begin(),
                std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; }));
  return modulus;
}

Bstr ZKAChipcard::ReadKeyModulus(LONG keyId) {
  if (keyId == 150 || keyId == 145) {
    const Bytes& key = keyId == 150 ? bankCipherKey_ : bankSignatureKey_;
    if (key.empty())
      throw svCOM::Error(E_FAIL, "Missing BankCipherKey", kZkaErrorSource, kLineMissingBankKey);
    return HexText(key);
  }
  if (keyId == 134 || keyId == 129 || keyId == 258) {
    if (!keyDataRead_)
      ReadCardKeys();
    return HexText(*CardKeyModulus(keyId));
  }
  throw svCOM::Error(E_FAIL, "Unknown KeyID in ReadKeyModulus", kZkaErrorSource, kLineUnknownKeyIdToRead);
}

Bstr ZKAChipcard::ReadKeyCertificate(LONG keyId) {
  if (keyId != 129)
    return {};
  return HexText(signatureCertificate_);
}

void ZKAChipcard::ActivateKey(LONG keyId) {
  switch (keyId) {
  case 129:
  case 134:
  case 145:
  case 150:
  case 258:
    RequireKeyRecord(keyId).State = kKeyStateActive;
    return;
  default:
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported, kZkaErrorSource, kLineKeyNotActivatable);
  }
}

Bstr ZKAChipcard::GetRandomBytes() {
  std::string random = Transmit(kGetChallenge).Text;
  random += Transmit(kGetChallenge).Text;
  if (random.size() != 32)
    return {};
  return Bstr::FromAnsi(random);
}

LONG ZKAChipcard::GetSignatureID() {
  Transmit(kSelectSignatureApp);
  Transmit(kRestoreSecurityEnvironment);
  Transmit(kSelectKeyDescriptions);
  const Answer description = Transmit(ReadRecord(2, kRecordOfCurrentFile));
  // The counter's first four bytes, most significant first, as many as there are.
  std::uint32_t counter = 0;
  if (const std::optional<ByteSpan> value = FindTlv(description.Data, kCounterTag))
    for (std::uint8_t b : value->first(std::min<std::size_t>(value->size(), 4)))
      counter = counter << 8 | b;
  return static_cast<LONG>(0xFFFFu - counter);
}

void ZKAChipcard::SetSecurityProcedureVersion(BSTR version) {
  // The new numbers are stored in the current contact, which must be a record that was read.
  if (!ContactWasRead())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  contactErased_ = false;
  securityProcedureVersion_ = Bstr::CopyOf(version);
  keyNumbersAndVersions_.Reset();
  ReadCardKeys();
}

} // namespace zev::cards
