#include "sim/OrlanetCard.h"

#include "sim/Personalisation.h"

namespace zev::sim {

namespace {

constexpr std::uint8_t kPinReference = 0x10;
constexpr int kSignatureKey = 0x01;
constexpr int kDecipherKey = 0x06;
constexpr std::size_t kContacts = 5;
constexpr std::size_t kRecordLength = 200;
constexpr std::size_t kBlockLength = 154;
constexpr std::uint8_t kNoBankKey = 0x08;
constexpr std::uint8_t kUserKeyPresent = 0x06;
constexpr std::uint8_t kKeyInformation = 0x01;
constexpr std::uint8_t kPublisher = 0x47;
constexpr std::uint8_t kCardVersion = 0x01;

// A key block as READ PUBLIC KEY answers it and as file B300 keeps it.
Bytes KeyBlock(std::uint8_t reference, bool signature, const Bytes& modulus, std::uint8_t flags) {
  static const PublicKeyLayout kLayout{0x8E, 0x8A, 128, {0x00, 0x01, 0x00, 0x01}, kBlockLength};
  return PublicKeyEntry(kLayout, reference, signature, flags, modulus);
}

Bytes FormatTwoPinBlock(const std::string& pin) {
  // Starting from 0xFF leaves unused nibbles as filler. PIN 12345 becomes 25 12 34 5F FF FF FF FF.
  // The seven bytes after the first have room for 14 digits; Personalise admits no more than 8.
  Bytes block(8, 0xFF);
  block[0] = static_cast<std::uint8_t>(0x20 | pin.size());
  for (std::size_t i = 0; i < pin.size(); ++i) {
    std::uint8_t digit = static_cast<std::uint8_t>(pin[i] - '0');
    std::uint8_t& target = block[1 + i / 2];
    // An even index writes the high nibble and sets the low one to F; the odd index after it
    // replaces that F. A PIN of odd length therefore ends in a filler nibble.
    target = i % 2 == 0 ? static_cast<std::uint8_t>(digit << 4 | 0x0F)
                        : static_cast<std::uint8_t>((target & 0xF0) | digit);
  }
  return block;
}

Bytes ContactRecord(const NewContact& contact) {
  if (contact.customerId.size() > 30)
    throw std::invalid_argument("customer ID longer than 30 characters");
  Bytes record = HbciContactFields(contact);
  // HbciContactFields has filled bytes 0 to 123. The Puts below overwrite 154 to 199, which leaves
  // 124 to 153 as spaces.
  record.resize(kRecordLength, 0x20);
  Put(record, 154, {kUserKeyPresent, kNoBankKey, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Put(record, 162, {kUserKeyPresent, kNoBankKey, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  Put(record, 170, TextField(contact.customerId, 30));
  return record;
}

Bytes KeyInformation() {
  // Two 8-byte entries follow the leading 0x02, 17 bytes in all; 0xFF fills the other 16.
  Bytes file{0x02, kKeyInformation, 'V', '0', '0', '1', '0', '0',
             '1',  kKeyInformation, 'S', '0', '0', '1', '0', '0',
             '1'};
  file.resize(33, 0xFF);
  return file;
}

Bytes CertificateFile(const Bytes& certificate) {
  // No certificate gives a file of 1024 bytes 0xFF. A certificate longer than 1024 bytes is kept
  // whole, and the file grows with it.
  Bytes file = certificate.empty() ? Bytes{0xFF, 0xFF, 0xFF, 0xFF} : certificate;
  if (file.size() < 1024)
    file.resize(1024, 0xFF);
  return file;
}

} // namespace

CardImage OrlanetCard::Personalise(const NewCardOptions& options) {
  // These checks run before the slow key generation. An overlong contact field throws later, from
  // ContactRecord, and the half-built image is then discarded.
  CheckPinOption(options.pin, 4, 8);
  RejectOption(options.transportState, "a transport state", "orlanet");
  RejectOption(options.zkaTwoKeys, "the two-key variant", "orlanet");
  RejectOption(options.gdVersion.has_value(), "a version byte", "orlanet");
  RejectOption(!options.writeProtectionCode.empty(), "a write-protection code", "orlanet");
  // The limit also ensures that the resize of the records below adds empty ones and never drops a
  // contact.
  if (options.contacts.size() > kContacts)
    throw std::invalid_argument("an Orlanet card holds 5 contacts");

  CardImage image;
  image.atr = ProcessorCardAtr();
  std::string issuer = IssuerCode(options);
  std::string serial = SerialNumber(issuer);
  image.identification = {{"serialNumber", serial}, {"issuer", issuer}};
  image.properties = {{"publicKeyLsbFirst", options.publicKeyLsbFirst}};

  // The certificate step further down looks up both keys by reference and dereferences the result,
  // so they have to be in the image first.
  image.keys.push_back({kSignatureKey, "user signature key", {KeyUsage::Sign}, RsaKey::Generate(768)});
  image.keys.push_back({kDecipherKey, "user decipher key", {KeyUsage::Decipher}, RsaKey::Generate(768)});

  // The application is the master file itself, so the key information is readable before and
  // after the application is selected.
  image.root = CardFile::Dedicated(CardFile::kMasterFile, "master file, Orlanet application",
                                   FromHex("D27600006748420100"));
  CardFile& mf = *image.root;
  mf.AddPin({kPinReference, "PIN", FormatTwoPinBlock(options.pin), CardPin::kMaxTries, false});
  const AccessRule pin = AccessRule::Pin(kPinReference);
  mf.Add(CardFile::Transparent(0x2F02, std::nullopt, "card serial number", SerialNumberFile(serial),
                               AccessRule::Always(), AccessRule::Never()));
  mf.Add(CardVersionFile(kPublisher, kCardVersion));
  mf.Add(CardFile::Records(0xA601, 0x10, "signature counter", FileStructure::LinearFixed, 4,
                           {BigEndian32(options.signatureCounter)}, AccessRule::Always(), pin));
  mf.Add(CardFile::Transparent(0xA602, 0x11, "key information", KeyInformation(), AccessRule::Always(),
                               AccessRule::Never()));
  std::vector<Bytes> records;
  // Taken by value, so that filling in the user ID leaves the caller's options as they were. It
  // must happen before ContactRecord, which writes the user ID into the record twice.
  for (NewContact contact : options.contacts) {
    // The card's certificates name the card number as the user.
    if (options.withCertificate && contact.userId.empty())
      contact.userId = serial;
    records.push_back(ContactRecord(contact));
  }
  // Slots without a contact become records of 200 bytes 0xFF, so the file has five records however
  // many contacts were given.
  records.resize(kContacts, Bytes(kRecordLength, 0xFF));
  mf.Add(CardFile::Records(0xA603, 0x12, "contact records", FileStructure::LinearFixed, kRecordLength,
                           std::move(records), pin, pin));
  // One leading byte, then ten blocks in pairs with the references 0x91, 0x96, 0x92, 0x97 and so
  // on up to 0x95, 0x9A. The file is 1 + 10 * 154 = 1541 bytes long.
  Bytes bankKeys{0x0A};
  for (std::uint8_t i = 1; i <= kContacts; ++i) {
    Bytes signature = KeyBlock(static_cast<std::uint8_t>(0x90 + i), true, {}, 0x01);
    Bytes encryption = KeyBlock(static_cast<std::uint8_t>(0x95 + i), false, {}, 0x01);
    bankKeys.insert(bankKeys.end(), signature.begin(), signature.end());
    bankKeys.insert(bankKeys.end(), encryption.begin(), encryption.end());
  }
  mf.Add(CardFile::Transparent(0xB300, std::nullopt, "bank keys", std::move(bankKeys), pin, pin));
  // Without the certificate option both stay empty and CertificateFile turns them into blank
  // files, so C001 and C301 exist either way.
  Bytes signatureCertificate, decipherCertificate;
  if (options.withCertificate) {
    signatureCertificate = image.Key(kSignatureKey)->key.SelfSignedCertificate(serial);
    decipherCertificate = image.Key(kDecipherKey)->key.SelfSignedCertificate(serial);
  }
  mf.Add(CardFile::Transparent(0xC001, std::nullopt, "certificate of the signature key",
                               CertificateFile(signatureCertificate), AccessRule::Always(),
                               AccessRule::Never()));
  mf.Add(CardFile::Transparent(0xC301, std::nullopt, "certificate of the decipher key",
                               CertificateFile(decipherCertificate), AccessRule::Always(),
                               AccessRule::Never()));
  return image;
}

std::optional<CardResponse> OrlanetCard::KindCommand(const CommandApdu& apdu) {
  // An empty optional says that the command is not one of this kind's own, as opposed to an error
  // status, which is an answer.
  if (apdu.cla == 0x80 && apdu.ins == 0xF0)
    return ReadPublicKey(apdu);
  if (apdu.cla == 0x80 && apdu.ins == 0xF2)
    return PinStatus(apdu);
  return std::nullopt;
}

CardResponse OrlanetCard::ReadPublicKey(const CommandApdu& apdu) {
  if (apdu.p1 != 0x9C || apdu.p2 != 0x00)
    return {{}, sw::kWrongP1P2};
  if (apdu.data.size() != 1)
    return {{}, sw::kWrongLength};
  std::uint8_t reference = apdu.data[0];
  // The user's own keys come first and are formatted afresh; a reference not found among them is
  // looked for in the bank key file.
  if (CardKey* key = Image().Key(reference)) {
    Bytes modulus = key->key.Modulus();
    std::uint8_t flags = 0x01;
    if (Image().properties.value("publicKeyLsbFirst", false)) {
      // The flag bit and the reversal belong together: flags become 0x09 exactly when the modulus
      // is turned round. Changing one alone would make the block contradict its contents.
      flags |= 0x08;
      std::reverse(modulus.begin(), modulus.end());
    }
    return Reply(KeyBlock(reference, reference == kSignatureKey, modulus, flags), apdu);
  }
  CardFile* bankKeys = Image().root->Child(0xB300);
  if (bankKeys && reference >= 0x91 && reference <= 0x9A) {
    const Bytes& data = bankKeys->data;
    // Offset 1 skips the leading byte. Blocks are matched by their first byte, not by position,
    // since signature and encryption blocks alternate: 0x96 is the second block, at offset 155.
    // The bound stops before an incomplete block.
    for (std::size_t offset = 1; offset + kBlockLength <= data.size(); offset += kBlockLength)
      if (data[offset] == reference) {
        auto first = data.begin() + static_cast<std::ptrdiff_t>(offset);
        return Reply(Bytes(first, first + static_cast<std::ptrdiff_t>(kBlockLength)), apdu);
      }
  }
  return {{}, sw::kReferenceNotFound};
}

std::uint16_t OrlanetCard::CheckEnvironment(std::uint8_t crt, const CardKey& key,
                                            const std::vector<Tlv>& objects) {
  // One object that does not name the key refuses the whole list; an empty list passes. Zero
  // stands for success.
  for (const Tlv& object : objects)
    if (!NamesKey(object, key))
      return sw::kWrongData;
  return 0;
}

// Judges the shape of the block that FormatTwoPinBlock produces and does not compare the PIN
// itself.
std::uint16_t OrlanetCard::CheckPinFormat(const CardPin& pin, const Bytes& data) const {
  if (data.size() != 8)
    return sw::kWrongLength;
  std::size_t length = data[0] & 0x0F;
  if ((data[0] >> 4) != 0x2 || length < 4 || length > 12)
    return sw::kWrongData;
  // Walks the 14 nibbles after the first byte. For 25 12 34 5F FF FF FF FF the length is 5:
  // nibbles 0 to 4 must be decimal digits and 5 to 13 must be F.
  for (std::size_t i = 0; i < 14; ++i) {
    std::uint8_t nibble = i % 2 == 0 ? data[1 + i / 2] >> 4 : data[1 + i / 2] & 0x0F;
    if (i < length ? nibble > 9 : nibble != 0x0F)
      return sw::kWrongData;
  }
  return 0;
}

CardResponse OrlanetCard::ComputeSignature(const CardKey& key, const Bytes& hash) {
  return Iso9796Signature(key, hash);
}

std::uint8_t OrlanetCard::KeyPin(const CardKey& key) const {
  // Both user keys depend on the one PIN that Personalise adds.
  return kPinReference;
}

} // namespace zev::sim
