#include "sim/ZKACard.h"

#include <openssl/rand.h>

#include <ctime>

#include "sim/Personalisation.h"

namespace zev::sim {

namespace {

constexpr std::uint8_t kPinReference = 0x03;
constexpr std::uint16_t kSignatureApplication = 0xDF01;
constexpr std::uint16_t kKeyDescriptions = 0x0013;
constexpr int kAuthenticationKey = 1;
constexpr int kSignatureKey = 2;
constexpr int kDecipherKey = 3;
// The first key's number in its description; its public key is also kept in this number's file.
constexpr std::uint8_t kFirstKeyNumber = 4;
// PERFORM SECURITY OPERATION carries the cryptogram after the padding indicator in a one-byte Lc,
// so a decipher key must stay below 255 bytes.
constexpr int kKeyBits = 1024;
constexpr std::size_t kNotepadRecords = 9;
constexpr std::size_t kNotepadRecordLength = 240;
constexpr std::size_t kChallengeLength = 8;
constexpr std::uint16_t kUnusedCounter = 0xFFFF;
const Bytes kPublicExponent{0x01, 0x00, 0x01};
constexpr std::uint8_t kCurrencyFactor = 0x04;
constexpr std::uint8_t kChipVersion = 0x56;
constexpr std::uint8_t kOsVersion = 0x0D;
constexpr std::uint16_t kPinDescriptions = 0x0015;
constexpr std::uint16_t kErrorCounters = 0x0016;
// The format byte of a PIN description: the PIN's characters as they are typed.
constexpr std::uint8_t kAsciiPinFormat = 0x21;

std::uint16_t PublicKeyFile(int key) {
  return static_cast<std::uint16_t>(0x0E00 + key);
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The number a key description gives each key (libchipcard finds a key's public key file by it:
// 2 in 0E02, 3 in 0E03, 4 in 0E04) and the version of all three.
std::uint8_t DescribedKeyNumber(int key) {
  return static_cast<std::uint8_t>(key == kAuthenticationKey ? kFirstKeyNumber : key);
}
constexpr std::uint8_t kDescribedKeyVersion = 0x01;

// Tag 84: key number and version, two bytes the card does not use, then the public key file;
// tag D0: the headers of the public key file's modulus and exponent objects (their lengths);
// tag 91: the usage counter.
Bytes KeyDescription(int key, std::size_t modulusLength, std::uint16_t counter) {
  Bytes record;
  std::uint16_t file = PublicKeyFile(key);
  AppendTlv(record, 0x84,
            {DescribedKeyNumber(key), kDescribedKeyVersion, 0xFF, 0x00, static_cast<std::uint8_t>(file >> 8),
             static_cast<std::uint8_t>(file)});
  AppendTlv(record, 0xD0,
            {0x81, 0x82, static_cast<std::uint8_t>(modulusLength >> 8),
             static_cast<std::uint8_t>(modulusLength), 0x82,
             static_cast<std::uint8_t>(kPublicExponent.size())});
  AppendTlv(record, 0x91, {static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)});
  return record;
}

// A TLV with the length in the two-byte form (82 LL LL), whatever its size.
void AppendLongTlv(Bytes& target, std::uint8_t tag, const Bytes& value) {
  target.insert(target.end(), {tag, 0x82, static_cast<std::uint8_t>(value.size() >> 8),
                               static_cast<std::uint8_t>(value.size())});
  target.insert(target.end(), value.begin(), value.end());
}

Bytes PublicKeyFileContent(const Bytes& modulus) {
  Bytes file;
  AppendLongTlv(file, 0x81, modulus);
  AppendLongTlv(file, 0x82, kPublicExponent);
  return file;
}

void AppendTextObject(Bytes& target, std::uint8_t tag, const std::string& text) {
  // Up to 127 bytes a TLV length fits in one byte. An empty text writes no object at all, which is
  // how a field stays blank.
  if (text.size() > 0x7F)
    throw std::invalid_argument("contact field longer than 127 characters");
  if (!text.empty())
    AppendTlv(target, tag, Text(text));
}

Bytes NotepadRecord(const NewContact& contact, const std::string& keyNumbers) {
  // A contact with neither bank code nor user id counts as unused, even when other fields are
  // filled; its record equals that of a free slot.
  if (contact.bankCode.empty() && contact.userId.empty())
    return {0x00, 0x00};
  Bytes bank, communication, user;
  AppendTextObject(bank, 0xC1, contact.bankName);
  AppendTextObject(bank, 0xC2, contact.countryCode);
  AppendTextObject(bank, 0xC3, contact.bankCode);
  AppendTlv(bank, 0xC5, {0x01});
  AppendTlv(communication, 0xC6, {static_cast<std::uint8_t>(contact.commService)});
  AppendTextObject(communication, 0xC7, contact.commAddress);
  AppendTextObject(user, 0xC8, contact.userId);
  AppendTextObject(user, 0xC9, contact.customerId);
  AppendTextObject(user, 0xCA, keyNumbers);
  Bytes content;
  AppendTlv(content, 0xE0, Text("001"));
  for (auto [tag, objects] :
       {std::pair{0xE1, &bank}, std::pair{0xE2, &communication}, std::pair{0xE3, &user}}) {
    if (objects->size() > 0x7F)
      throw std::invalid_argument("contact too long for a NOTEPAD record");
    AppendTlv(content, static_cast<std::uint8_t>(tag), *objects);
  }
  // The length is written in the 81 form even when it is short: 100 bytes of content give F0 81
  // 64. The cast could cut a content above 255 bytes, but the size test below refuses it, since
  // three header bytes leave room for 237.
  Bytes record{0xF0, 0x81, static_cast<std::uint8_t>(content.size())};
  record.insert(record.end(), content.begin(), content.end());
  if (record.size() > kNotepadRecordLength)
    throw std::invalid_argument("contact too long for a NOTEPAD record");
  return record;
}

// EF_PWDD: the PIN's reference and the record of its error counter in EF_FBZ, and its format.
std::unique_ptr<CardFile> PinDescriptions() {
  Bytes record;
  AppendTlv(record, 0x83, {kPinReference, 0x01});
  AppendTlv(record, 0x89, {kAsciiPinFormat});
  return CardFile::Records(kPinDescriptions, std::nullopt, "PIN descriptions", FileStructure::LinearVariable,
                           32, {record}, AccessRule::Always(), AccessRule::Never());
}

// EF_FBZ: per PIN the number of tries it starts with and the tries left.
std::unique_ptr<CardFile> ErrorCounters() {
  return CardFile::Records(kErrorCounters, std::nullopt, "PIN error counters", FileStructure::LinearFixed, 2,
                           {{CardPin::kMaxTries, CardPin::kMaxTries}}, AccessRule::Always(),
                           AccessRule::Never());
}

std::string TwoDigits(int value) {
  // Takes the last two digits of a value that isn't negative: 7 gives 07, 129 gives 29.
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

} // namespace

CardImage ZKACard::Personalise(const NewCardOptions& options) {
  CheckPinOption(options.pin, 5, 8);
  RejectOption(options.publicKeyLsbFirst, "LSB-first public keys", "zka");
  RejectOption(options.gdVersion.has_value(), "a version byte", "zka");
  RejectOption(!options.writeProtectionCode.empty(), "a write-protection code", "zka");
  if (options.contacts.size() > kNotepadRecords)
    throw std::invalid_argument("a ZKA card holds 9 contacts");
  if (options.signatureCounter >= kUnusedCounter)
    throw std::invalid_argument("the signature counter ends at 65534");

  CardImage image;
  image.atr = ZkaCardAtr();
  std::string issuer = IssuerCode(options);
  std::string cardNumber = RandomDigits(10);
  std::string numbered = "670" + issuer + cardNumber;
  char check = LuhnCheckDigit(numbered);
  std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  std::string year = TwoDigits(today.tm_year % 100), month = TwoDigits(today.tm_mon + 1);
  std::string validUntil = TwoDigits((today.tm_year + 4) % 100) + "12";
  std::string validFrom = year + month + TwoDigits(today.tm_mday);
  image.identification = {{"branchKey", "67"},        {"shortBankCode", issuer},
                          {"cardNumber", cardNumber}, {"checkDigit", std::string(1, check)},
                          {"validFrom", validFrom},   {"validUntil", validUntil},
                          {"country", "280"},         {"currency", "EUR"}};
  // The card number as ISO/IEC 7812-1 gives it (EF_GD0), then validity, country, currency, the
  // currency's factor (04: 10^0), chip version, a filler and the operating system's version.
  Bytes cardNumberBcd = PackBcd(numbered + check + "F");
  Bytes identification = cardNumberBcd;
  for (const Bytes& part : {PackBcd(validUntil), PackBcd(validFrom), PackBcd("0280"), Text("EUR"),
                            Bytes{kCurrencyFactor, kChipVersion, 0x00, kOsVersion}})
    identification.insert(identification.end(), part.begin(), part.end());

  image.keys.push_back(
      {kAuthenticationKey, "card authentication key", {KeyUsage::Authenticate}, RsaKey::Generate(kKeyBits)});
  if (options.zkaTwoKeys) {
    image.keys.push_back({kSignatureKey,
                          "signature and decipher key",
                          {KeyUsage::Authenticate, KeyUsage::Decipher},
                          RsaKey::Generate(kKeyBits)});
  } else {
    image.keys.push_back(
        {kSignatureKey, "signature key", {KeyUsage::Authenticate}, RsaKey::Generate(kKeyBits)});
    image.keys.push_back({kDecipherKey, "decipher key", {KeyUsage::Decipher}, RsaKey::Generate(kKeyBits)});
  }

  image.root = CardFile::Dedicated(CardFile::kMasterFile, "master file");
  CardFile& mf = *image.root;
  mf.AddPin({kPinReference, "PIN", Text(options.pin), CardPin::kMaxTries, options.transportState});
  const AccessRule pin = AccessRule::Pin(kPinReference);
  mf.Add(CardFile::Records(0x0003, std::nullopt, "card identification", FileStructure::LinearFixed,
                           identification.size(), {identification}, AccessRule::Always(),
                           AccessRule::Never()));
  Bytes iccsn;
  AppendTlv(iccsn, 0x5A, cardNumberBcd);
  mf.Add(CardFile::Transparent(0x2F02, std::nullopt, "card serial number", std::move(iccsn),
                               AccessRule::Always(), AccessRule::Never()));
  mf.Add(PinDescriptions());
  mf.Add(ErrorCounters());

  std::string version = options.withCertificate ? "003" : "005";
  std::string keyNumbers = version + "001" + version + "001" + (options.zkaTwoKeys ? "" : version + "001");
  std::vector<Bytes> records;
  for (const NewContact& contact : options.contacts)
    records.push_back(NotepadRecord(contact, keyNumbers));
  // An unused record holds an empty object of tag 00, as on issued cards.
  records.resize(kNotepadRecords, Bytes{0x00, 0x00});
  CardFile& notepad =
      mf.Add(CardFile::Dedicated(0xA610, "NOTEPAD application", FromHex("D2760000254E500100")));
  notepad.Add(CardFile::Records(0xA611, 0x1A, "contact records", FileStructure::LinearVariable,
                                kNotepadRecordLength, std::move(records), AccessRule::Always(), pin));

  CardFile& signature =
      mf.Add(CardFile::Dedicated(kSignatureApplication, "signature application", FromHex("D27600006601")));
  // EF_SSD: per key a template whose tag 85 names its certificate file: A1 for key 2, AA for key
  // 3, A4 for the first key. libchipcard needs all three templates, each with a tag 85; only a
  // certificate of key 2 exists. The module reads A1 up to an empty object of tag 00, so the A1 of
  // a card without a certificate begins with one and names no file for the module.
  Bytes certificateReference;
  if (!options.withCertificate)
    certificateReference = {0x00, 0x00};
  AppendTlv(certificateReference, 0x85, options.withCertificate ? Bytes{0xC0, 0x00} : Bytes{0xC5, 0x00});
  Bytes directory;
  AppendTlv(directory, 0xA1, certificateReference);
  AppendTlv(directory, 0xAA, {0x85, 0x02, 0xC2, 0x00});
  AppendTlv(directory, 0xA4, {0x85, 0x02, 0xC4, 0x00});
  signature.Add(CardFile::Transparent(0x1F00, std::nullopt, "certificate directory", std::move(directory),
                                      AccessRule::Always(), AccessRule::Never()));
  if (options.withCertificate)
    signature.Add(CardFile::Transparent(0xC000, std::nullopt, "certificate of the signature key",
                                        image.Key(kSignatureKey)->key.SelfSignedCertificate(cardNumber),
                                        AccessRule::Always(), AccessRule::Never()));
  auto description = [&image](int key, std::uint16_t counter) {
    return KeyDescription(key, image.Key(key)->key.Modulus().size(), counter);
  };
  std::vector<Bytes> descriptions{
      description(kAuthenticationKey, kUnusedCounter),
      description(kSignatureKey, static_cast<std::uint16_t>(kUnusedCounter - options.signatureCounter)),
      options.zkaTwoKeys ? Bytes{0x91, 0x02, 0x00, 0x00} : description(kDecipherKey, kUnusedCounter)};
  signature.Add(CardFile::Records(kKeyDescriptions, std::nullopt, "key descriptions",
                                  FileStructure::LinearVariable, 64, std::move(descriptions),
                                  AccessRule::Always(), AccessRule::Never()));
  for (const CardKey& key : image.keys)
    signature.Add(CardFile::Transparent(PublicKeyFile(key.id), std::nullopt, "public " + key.name,
                                        PublicKeyFileContent(key.key.Modulus()), AccessRule::Always(),
                                        AccessRule::Never()));
  // Its description names 0E01, which the module reads; libchipcard looks for key number 4 in 0E04.
  signature.Add(CardFile::Transparent(0x0E00 + kFirstKeyNumber, std::nullopt,
                                      "public card authentication key by its number",
                                      PublicKeyFileContent(image.Key(kAuthenticationKey)->key.Modulus()),
                                      AccessRule::Always(), AccessRule::Never()));
  return image;
}

std::optional<CardResponse> ZKACard::KindCommand(const CommandApdu& apdu) {
  // nullopt says that the command isn't one of this kind's own. A class byte other than 00 ends
  // here, before the instruction is looked at.
  if (apdu.cla != 0x00)
    return std::nullopt;
  if (apdu.ins == 0x88)
    return InternalAuthenticate(apdu);
  if (apdu.ins == 0x84)
    return GetChallenge(apdu);
  return std::nullopt;
}

std::optional<int> ZKACard::KeyFromReference(const Bytes& reference) const {
  // Three-byte form 00|80 nn FF, or one byte 80+nn.
  if (reference.size() == 3 && (reference[0] & 0x7F) == 0 && reference[2] == 0xFF)
    return reference[1];
  if (reference.size() == 1 && (reference[0] & 0x80))
    return reference[0] & 0x1F;
  return std::nullopt;
}

std::variant<std::pair<Bytes, Bytes>, std::uint16_t> ZKACard::SplitChangeData(const CardPin& pin,
                                                                              const Bytes& data) const {
  // Old and new PIN follow each other without a separator; the card knows the old one's length.
  if (data.size() <= pin.value.size())
    return sw::kWrongLength;
  // With the old PIN 12345 the data 12345678901 splits into 12345 and 678901. The split goes by
  // the stored length alone; the old digits aren't compared here.
  Bytes newPin(data.begin() + static_cast<std::ptrdiff_t>(pin.value.size()), data.end());
  if (newPin.size() < 5 || newPin.size() > 8 || !AllDigits(std::string(newPin.begin(), newPin.end())))
    return sw::kWrongData;
  return std::pair<Bytes, Bytes>{
      Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pin.value.size())), std::move(newPin)};
}

std::uint8_t* ZKACard::UsageCounter(int keyId) {
  CardFile* app = Image().root->Child(kSignatureApplication);
  CardFile* descriptions = app ? app->Child(kKeyDescriptions) : nullptr;
  if (!descriptions || keyId < 1 || static_cast<std::size_t>(keyId) > descriptions->records.size())
    return nullptr;
  // The result points into this record, so it holds only until the records are resized or
  // replaced.
  Bytes& record = descriptions->records[static_cast<std::size_t>(keyId) - 1];
  // Walks the objects, each a tag byte, a length byte and the value. In a record made by
  // KeyDescription, 84 starts at 0, D0 at 8 and 91 at 16, so the counter lies at 18 and 19.
  for (std::size_t pos = 0; pos + 2 <= record.size(); pos += 2 + record[pos + 1]) {
    if (pos + 2 + record[pos + 1] > record.size())
      break;
    if (record[pos] == 0x91 && record[pos + 1] == 2)
      return &record[pos + 2];
  }
  return nullptr;
}

CardResponse ZKACard::InternalAuthenticate(const CommandApdu& apdu) {
  if (apdu.p1 != 0x00)
    return {{}, sw::kWrongP1P2};
  if (apdu.data.empty() || !apdu.le)
    return {{}, sw::kWrongLength};
  // The key is the one chosen earlier for the authentication template; without a choice, or when
  // the image lacks that key, the card answers 6985.
  const SelectedKey* selected = Selected(kAuthenticationTemplate);
  CardKey* key = selected ? Image().Key(selected->keyId) : nullptr;
  if (!key)
    return {{}, sw::kConditionsOfUse};
  if (std::uint16_t refusal = KeyAccess(*key))
    return {{}, refusal};
  // PKCS #1 v1.5 signature padding takes at least 11 bytes, so a 1024-bit key of 128 bytes signs
  // at most 117.
  if (apdu.data.size() + 11 > key->key.Size())
    return {{}, sw::kWrongLength};
  std::uint8_t* counter = UsageCounter(key->id);
  // A counter at 0 is used up; the test also keeps the subtraction below from wrapping round to
  // FFFF.
  if (!counter || (counter[0] == 0 && counter[1] == 0))
    return {{}, sw::kConditionsOfUse};
  auto signature = key->key.Pkcs1Sign(apdu.data);
  if (!signature)
    return {{}, sw::kWrongData};
  CardResponse response = Reply(std::move(*signature), apdu);
  // A reply with another status word costs no use of the key. Both bytes are counted down as one
  // number, so 0100 becomes 00FF.
  if (response.sw == sw::kOk) {
    std::uint16_t left = static_cast<std::uint16_t>((counter[0] << 8 | counter[1]) - 1);
    counter[0] = static_cast<std::uint8_t>(left >> 8);
    counter[1] = static_cast<std::uint8_t>(left);
    MarkChanged();
  }
  return response;
}

CardResponse ZKACard::GetChallenge(const CommandApdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00)
    return {{}, sw::kWrongP1P2};
  if (!apdu.data.empty() || !apdu.le)
    return {{}, sw::kWrongLength};
  if (*apdu.le != kChallengeLength)
    return {{}, sw::WrongLe(kChallengeLength)};
  Bytes challenge(kChallengeLength);
  // RAND_bytes returns 1 on success; after anything else the buffer mustn't go out as a random
  // challenge.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
    return {{}, sw::kMemoryFailure};
  return {std::move(challenge), sw::kOk};
}

CardResponse ZKACard::Decipher(const CardKey& key, const Bytes& data) {
  if (data[0] != 0x81)
    return {{}, sw::kWrongData};
  Bytes cryptogram(data.begin() + 1, data.end());
  // With a 128-byte key the data must be 129 bytes: the padding indicator and one full block.
  if (cryptogram.size() != key.key.Size())
    return {{}, sw::kWrongLength};
  auto plain = key.key.Pkcs1Decipher(cryptogram);
  if (!plain)
    return {{}, sw::kWrongData};
  return {std::move(*plain), sw::kOk};
}

void ZKACard::PinTriesChanged(const CardPin& pin) {
  // The second byte of record 1 is the tries left; the first keeps its starting value. If the file
  // is absent or shaped differently, nothing is written.
  CardFile* counters = Image().root->Child(kErrorCounters);
  if (pin.reference == kPinReference && counters && !counters->records.empty() &&
      counters->records[0].size() == 2)
    counters->records[0][1] = static_cast<std::uint8_t>(pin.triesLeft);
}

// One PIN guards all keys of this card, so the key asked about makes no difference.
std::uint8_t ZKACard::KeyPin(const CardKey& key) const {
  return kPinReference;
}

} // namespace zev::sim
