#include "KavioZKAChipcard.h"

#include <algorithm>

#include <windows.h>
#include <zev/ComPtr.h>

#include "KavioZKAText.h"
#include "base/OleString.h"
#include "base/SecureString.h"
#include "cards/CardData.h"
#include "cards/KeypadOutcome.h"
#include "cards/TextFields.h"
#include "crypto/PublicKeyOps.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

using crypto::Bytes;
using namespace zka;

namespace {

constexpr std::uint8_t kPinReference = 0x03;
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
     {static_cast<HRESULT>(0x8010006F), msg::kTransportPinOrTimeout, kZkaErrorSource, 720}},
};
const StatusWordTable kTypedVerifyStatusWords{kTypedVerifyStatusRules, &kZkaStatusWords};

// The card reports its own time-out as 6400 and shares the error with the reader's; a status word
// other than these and 9000 is a PIN the card refused, not an error.
constexpr StatusWordError kKeypadVerifyTimeout{static_cast<HRESULT>(0x8010006F), msg::kTransportPinOrTimeout,
                                               kZkaErrorSource, 671};
constexpr StatusWordRule kKeypadVerifyStatusRules[] = {
    {0x6400, 0xFFFF, StatusMeaning::TransportPin, kKeypadVerifyTimeout},
    {0x6983,
     0xFFFF,
     StatusMeaning::Blocked,
     {static_cast<HRESULT>(0x80046983), msg::kCardLocked, kZkaErrorSource, 676}},
    {0x0000, 0x0000, StatusMeaning::Refused},
};
const StatusWordTable kKeypadVerifyStatusWords{kKeypadVerifyStatusRules};
const KeypadRules kKeypadVerifyRules{kKeypadVerifyTimeout, kKeypadVerifyStatusWords};
const KeypadRules kKeypadChangeRules{{RPC_E_TIMEOUT, msg::kPinPadTimeout, kZkaErrorSource, 806}};
// The lines this kind records for a failure of the terminal's keypad call.
constexpr int kKeypadVerifyLine = 666;
constexpr int kReaderChangePinLine = 801;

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

// The keypad's optional interface, asked for before anything is sent to the card.
// A file identifier from a key description, as four hex digits.
Command SelectKeyFile(std::string_view fileId) {
  return SelectFile(static_cast<std::uint16_t>(crypto::HexToInt(fileId, 4)), kSelectUnderDf);
}

// The shortest bank key this card kind accepts: 1024 bits.
constexpr std::size_t kMinBankKeyBytes = 128;

Bstr HexText(const Bytes& bytes) {
  return Bstr(crypto::BytesToHexW(bytes));
}

} // namespace

ZKAChipcard::ZKAChipcard(CardChannel& owner) : Chipcard(owner) {
  CustomerSystemStatus = Bstr(OLESTR("1"));
  CanChangePassphrase = true;
}

ZKAChipcard::~ZKAChipcard() = default;

const StatusWordTable& ZKAChipcard::StatusWords() {
  return kZkaStatusWords;
}

void ZKAChipcard::Open() {
  Transmit(kSelectMasterFile);
  Transmit(kSelectCardIdentification);
  CID = Bstr::FromAnsi(Transmit(kReadFirstRecord).Text);
}

bool ZKAChipcard::VerifyPin(BSTR passphrase, bool onReaderKeypad) {
  if (onReaderKeypad) {
    Owner.RequireInterface(IID_IZEVCardTerminalPinPad, {kZkaErrorSource, __LINE__});
    Transmit(kRestoreSecurityEnvironment);
    const LONG result = Owner.SecureVerify(kVerifyOnKeypad, 6, 0, 1, {kZkaErrorSource, kKeypadVerifyLine});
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
    throw svCOM::Error(E_FAIL, "PIN too long", kZkaErrorSource, 743);
  const crypto::SecureBytes newPin = PinBytes(newPassphrase);
  Command change = LowerCaseLc(ChangeReferenceData(kPinReference, PinBytes(oldPassphrase)));
  change.Append(newPin);
  if (change.Data.size() > kMaxPinChangeLength)
    throw svCOM::Error(E_FAIL, "PIN too long", kZkaErrorSource, 743);

  Transmit(change);
  HoldsNewPin = true;
  Transmit(LowerCaseLc(Verify(kPinReference, newPin)), kZkaStatusWords);
}

HRESULT ZKAChipcard::ChangePinOnReader() {
  Owner.RequireInterface(IID_IZEVCardTerminalControl, {kZkaErrorSource, __LINE__});
  Transmit(kRestoreSecurityEnvironment);
  const LONG result =
      Owner.ExecuteReaderCommand(ReaderChangePinCommand(), {kZkaErrorSource, kReaderChangePinLine});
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

crypto::Bytes& ZKAChipcard::CardKeyModulusFor(LONG keyId) {
  return const_cast<crypto::Bytes&>(*CardKeyModulus(keyId));
}

std::string ZKAChipcard::FindTlv(std::string_view text, std::string_view tag) {
  std::size_t p = 0;
  while (p + 2 <= text.size()) {
    const std::string_view t = text.substr(p, 2);
    if (t == "00" || p + 4 > text.size())
      return {};
    const std::size_t valueLength = 2 * static_cast<std::size_t>(crypto::HexToInt(text.substr(p + 2, 2), 2));
    const std::size_t value = p + 4;
    if (SameIgnoringCase(t, tag)) {
      if (value + valueLength > text.size())
        return {};
      return std::string(text.substr(value, valueLength));
    }
    p = value + valueLength;
  }
  return {};
}

Answer ZKAChipcard::ReadBinaryPiece(std::size_t offset, std::size_t length) {
  Answer answer = Exchange(ReadBinary(offset, length));
  // A card never answers more than it was asked for; more would not fit the file's field.
  if (answer.Data.size() > length)
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
  return answer;
}

std::string ZKAChipcard::ReadBinaryFile() {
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
      return crypto::BytesToHex(collected);
  }
}

std::string ZKAChipcard::ReadDerObject() {
  std::string collected;
  std::size_t total = 0;
  std::size_t offset = 0;
  std::size_t piece = kBinaryPiece;
  for (bool first = true;; first = false) {
    if (!first)
      piece = std::min(total - offset, kBinaryPiece);
    const Answer answer = ReadBinaryPiece(offset, piece);
    const StatusMeaning meaning = kZkaStatusWords.MeaningOf(answer.StatusWord);
    if (meaning == StatusMeaning::Success || meaning == StatusMeaning::EndOfFile)
      collected += crypto::BytesToHex(answer.Data);
    if (meaning != StatusMeaning::Success)
      break;
    if (first) {
      if (collected.size() < 8 || !SameIgnoringCase(std::string_view(collected).substr(0, 4), "3082"))
        return {};
      const std::size_t length = crypto::HexToInt(std::string_view(collected).substr(4, 4), 4);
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
  if (total != 0 && collected.size() > 2 * total)
    collected.resize(2 * total);
  return collected;
}

std::string ZKAChipcard::ReadPublicModulus() {
  const std::string t = ReadBinaryFile();
  if (t.size() < 8 || !SameIgnoringCase(std::string_view(t).substr(0, 4), "8182"))
    return {};
  const std::size_t length = crypto::HexToInt(std::string_view(t).substr(4, 4), 4);
  if (length > kMaxModulusBytes || t.size() < 8 + 2 * length)
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);
  return t.substr(8, 2 * length);
}

std::string ZKAChipcard::ReadKeyDescription(std::string_view record, LONG keyId, LONG number, LONG version) {
  if (FindTlv(record, "91") == "0000")
    return {};
  KeyRecord& key = RequireKeyRecord(keyId);
  key.Number = number;
  key.Version = version;
  key.CertificateType = 0;
  // A description without a well-formed file identifier names no key file, as one whose file
  // does not answer; the other keys are read on.
  const std::string d = FindTlv(record, "84");
  if (d.size() < 12 || !IsFileIdentifier(std::string_view(d).substr(8, 4)))
    return {};
  return d.substr(8, 4);
}

std::string ZKAChipcard::ReadSignatureCertificate() {
  Transmit(kSelectSignatureApp);
  Transmit(kSelectKeyFiles);
  const std::string certificateFile = FindTlv(FindTlv(ReadBinaryFile(), "A1"), "85");
  // The identifier goes into a SELECT: anything but two bytes would change the command.
  if (!certificateFile.empty() && !IsFileIdentifier(certificateFile))
    throw svCOM::Error(E_FAIL, msg::kCardError, kZkaErrorSource, __LINE__);

  Transmit(kSelectKeyDescriptions);
  if (certificateFile.empty())
    return {};
  Transmit(SelectKeyFile(certificateFile));
  return ReadDerObject();
}

std::string ZKAChipcard::ReadKeyModulusFile(std::uint8_t record, LONG keyId, LONG number, LONG version) {
  Transmit(kSelectKeyDescriptions);
  const Answer description = Transmit(ReadRecord(record, kRecordOfCurrentFile));
  const std::string id = ReadKeyDescription(crypto::BytesToHex(description.Data), keyId, number, version);
  if (id.empty() || !StatusWords().Succeeded(Exchange(SelectKeyFile(id)).StatusWord))
    return {};
  return ReadPublicModulus();
}

void ZKAChipcard::ReadCardKeys() {
  const std::string certificate = ReadSignatureCertificate();
  SignatureCertificate = crypto::HexToBytes(certificate, certificate.size() / 2);
  const LONG certType = certificate.empty() ? 0 : 3;

  bool storeAgain = false;
  if (KeyNumbersAndVersions.Empty() && SecurityProcedureVersion.Empty()) {
    SecurityProcedureVersion = Bstr(certificate.empty() ? OLESTR("5") : OLESTR("3"));
    storeAgain = true;
  }

  LONG k[6];
  const OleStringView numbers = KeyNumbersAndVersions.View();
  if (numbers.size() == 18 || numbers.size() == 12) {
    for (std::size_t i = 0; i < numbers.size() / 3; ++i)
      k[i] = DecimalValue(numbers.substr(3 * i, 3));
    if (numbers.size() == 12) {
      k[4] = k[0];
      k[5] = k[1];
    }
    if (SecurityProcedureVersion.Empty())
      SecurityProcedureVersion = Bstr::FromAnsi(Format("%d", k[0]));
  } else {
    const LONG v = DecimalValue(SecurityProcedureVersion.View());
    k[0] = k[2] = k[4] = v;
    k[1] = k[3] = k[5] = 1;
    storeAgain = true;
  }

  struct Description {
    std::uint8_t record;
    LONG keyId;
    LONG number;
    LONG version;
  };
  const Description descriptions[] = {
      {1, 258, k[4], k[5]},
      {2, 129, k[0], k[1]},
      {3, 134, k[2], k[3]},
  };
  std::string moduli[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const Description& d = descriptions[i];
    moduli[i] = ReadKeyModulusFile(d.record, d.keyId, d.number, d.version);
    if (d.keyId == 129)
      RequireKeyRecord(129).CertificateType = certType;
  }

  const std::string& m258 = moduli[0];
  const std::string& m129 = moduli[1];
  const std::string& m134 = moduli[2];
  auto toBytes = [](const std::string& hex) { return crypto::HexToBytes(hex, hex.size() / 2); };
  if (!m258.empty() && !m129.empty()) {
    modulus258_ = toBytes(m258);
    modulus129_ = toBytes(m129);
    if (!m134.empty()) {
      modulus134_ = toBytes(m134);
      TwoKeyCard = false;
    } else {
      KeyRecord& decipherKey = RequireKeyRecord(134);
      decipherKey.Number = k[0];
      decipherKey.Version = k[1];
      k[2] = k[0];
      k[3] = k[1];
      modulus134_ = modulus129_;
      TwoKeyCard = true;
    }
  } else {
    modulus129_.clear();
    modulus134_.clear();
    if (!m258.empty())
      modulus258_ = toBytes(m258);
  }

  if (storeAgain) {
    KeyNumbersAndVersions =
        Bstr::FromAnsi(TwoKeyCard ? Format("%03u%03u%03u%03u", k[0], k[1], k[2], k[3])
                                  : Format("%03u%03u%03u%03u%03u%03u", k[0], k[1], k[2], k[3], k[4], k[5]));
    // Only a record that was read, and not one the host erased: the numbers stay in the object.
    if (ContactWasRead() && !ContactErased)
      StoreContact(false);
  }
  KeyDataRead = true;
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
  if (!KeyDataRead)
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
  if (!KeyDataRead)
    ReadCardKeys();
  Transmit(kSelectSignatureApp);
  Transmit(kRestoreSecurityEnvironment);
  Transmit(TwoKeyCard ? kSetTwoKeyDecipherKey : kSetDecipherKey);
  Bytes data{kPaddingIndicator};
  const Bytes block = crypto::HexToBytes(cryptogram, cryptogram.size() / 2);
  data.insert(data.end(), block.begin(), block.end());
  return Bstr::FromAnsi(Transmit(LowerCaseLc(PerformSecurityOperation(0x80, 0x86, data, kLeMaximum))).Text);
}

Bstr ZKAChipcard::EncryptSessionKey(LONG, BSTR hexSessionKey) {
  if (BankCipherKey.empty())
    throw svCOM::Error(E_FAIL, "Missing BankCipherKey", kZkaErrorSource, 948);
  const std::size_t n = Length(hexSessionKey) / 2;
  if (n >= 1024)
    throw svCOM::Error(E_FAIL, "Sessionkey too long", kZkaErrorSource, 955);
  // The block is padded for this key's own length, so the cryptogram is exactly as long as its modulus.
  const std::size_t keyLength = BankCipherKey.size();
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
  return HexText(crypto::RsaPublicOperation(keyLength, BankCipherKey.data(), block->data()));
}

bool ZKAChipcard::VerifySignature(LONG, BSTR hexDigest, BSTR hexSignature) {
  const std::size_t a = Length(hexSignature);
  const std::size_t d = Length(hexDigest);
  if (a >= 2048)
    throw svCOM::Error(E_FAIL, "Signature too long", kZkaErrorSource, 1165);
  if (d >= 2048)
    throw svCOM::Error(E_FAIL, "MessageDigest too long", kZkaErrorSource, 1169);
  if (d / 2 < crypto::kDigestBytes)
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  if (BankSignatureKey.empty())
    throw svCOM::Error(E_FAIL, "Missing BankSignatureKey", kZkaErrorSource, __LINE__);
  // Always the whole key in its own length: a caller-chosen length would check against a prefix
  // of the modulus, which a forger can factor.
  const std::size_t L = BankSignatureKey.size();
  if (L > crypto::kMaxModulusBytes)
    throw svCOM::Error(E_FAIL, "Public Key too long", kZkaErrorSource, __LINE__);

  std::size_t significant = 0;
  const Bytes digest = crypto::HexToBytesRightAligned(hexDigest, d, d / 2, &significant);
  const Bytes signature = crypto::HexToBytesRightAligned(hexSignature, a, L, &significant);
  // A signature is a value below the modulus; anything longer or larger is no signature of this key.
  if (significant > L || !std::lexicographical_compare(signature.begin(), signature.end(),
                                                       BankSignatureKey.begin(), BankSignatureKey.end()))
    return false;
  return crypto::VerifyDigestSuffix(digest.data(), L, BankSignatureKey.data(), signature.data());
}

void ZKAChipcard::CheckPublicKey(LONG keyId, BSTR hexModulus) {
  const std::size_t m = Length(hexModulus);
  if (m < 256)
    throw svCOM::Error(E_FAIL, kZkaBankKeyTooShort, kZkaErrorSource, 1222);
  if (m >= 2048)
    throw svCOM::Error(E_FAIL, "Public Key too long", kZkaErrorSource, 1226);
  if (keyId != 150 && keyId != 145)
    throw svCOM::Error(E_FAIL, "Unknown KeyID", kZkaErrorSource, 1240);
  if (BankKeyValue(hexModulus).size() < kMinBankKeyBytes)
    throw svCOM::Error(E_FAIL, kZkaBankKeyTooShort, kZkaErrorSource, __LINE__);
}

void ZKAChipcard::ImportPublicKey(LONG keyId, BSTR hexModulus) {
  CheckPublicKey(keyId, hexModulus);
  (keyId == 150 ? BankCipherKey : BankSignatureKey) = BankKeyValue(hexModulus);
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
    const Bytes& key = keyId == 150 ? BankCipherKey : BankSignatureKey;
    if (key.empty())
      throw svCOM::Error(E_FAIL, "Missing BankCipherKey", kZkaErrorSource, 1258);
    return HexText(key);
  }
  if (keyId == 134 || keyId == 129 || keyId == 258) {
    if (!KeyDataRead)
      ReadCardKeys();
    return HexText(*CardKeyModulus(keyId));
  }
  throw svCOM::Error(E_FAIL, "Unknown KeyID in ReadKeyModulus", kZkaErrorSource, 1294);
}

Bstr ZKAChipcard::ReadKeyCertificate(LONG keyId) {
  if (keyId != 129)
    return {};
  return HexText(SignatureCertificate);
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
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported, kZkaErrorSource, 1316);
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
  const std::uint32_t counter = crypto::HexToInt(FindTlv(crypto::BytesToHex(description.Data), "91"), 8);
  return static_cast<LONG>(0xFFFFu - counter);
}

void ZKAChipcard::SetSecurityProcedureVersion(BSTR version) {
  // The new numbers are stored in the current contact, which must be a record that was read.
  if (!ContactWasRead())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  ContactErased = false;
  SecurityProcedureVersion = Bstr::CopyOf(version);
  KeyNumbersAndVersions.Reset();
  ReadCardKeys();
}

} // namespace zev::cards
