#include "sim/GDCard.h"

#include "sim/Personalisation.h"

namespace zev::sim {

namespace {

constexpr std::uint8_t kPinReference = 0x90;
constexpr std::uint8_t kWriteCodeReference = 0x91;
constexpr std::uint16_t kApplication = 0xA600;
constexpr std::uint16_t kCounters = 0xA601;
constexpr std::uint16_t kKeyStates = 0xA602;
constexpr std::uint16_t kKeyFile = 0xB300;
// Five contacts keep every key reference unique: contact i has the customer keys 80+i and 85+i
// and the bank keys 90+i and 95+i.
constexpr int kContacts = 5;
// Country, bank code, user ID, service, address, suffix, bank user ID and the system ID.
constexpr std::size_t kRecordLength = 154;
// An entry is 20 header bytes, a modulus of up to 96 bytes and a 3-byte exponent, 119 in all, then
// zeros up to 121.
constexpr std::size_t kEntryLength = 121;
constexpr int kDefaultVersion = 35;
constexpr std::uint8_t kPublisher = 0x44;
constexpr int kKeyBits = 768;
// KeyAccess accepts only this state. Personalise writes kPresent, so the customer keys of a new
// card are refused until their state bytes are updated.
constexpr std::uint8_t kActive = 0x10;
constexpr std::uint8_t kPresent = 0x07;
constexpr std::uint8_t kNoKey = 0x08;

bool IsSignatureKey(int id) {
  return id >= 0x81 && id <= 0x80 + kContacts;
}
bool IsDecipherKey(int id) {
  return id >= 0x86 && id <= 0x85 + kContacts;
}
// Valid only for ids that pass IsSignatureKey or IsDecipherKey: 0x83 and 0x88 both give contact 3.
int ContactOf(int id) {
  return IsSignatureKey(id) ? id - 0x80 : id - 0x85;
}

// Offset of a customer key's state byte in the key state file.
std::size_t StateOffset(int id) {
  // After one count byte, each contact has four 8-byte entries, the 'V' entry before the 'S'
  // entry. Key 0x87 of contact 2 is at 32 + 1 = 33 and key 0x82 at 32 + 1 + 8 = 41.
  return 32 * static_cast<std::size_t>(ContactOf(id) - 1) + 1 + (IsSignatureKey(id) ? 8 : 0);
}

Bytes KeyEntry(std::uint8_t reference, bool signature, const Bytes& modulus) {
  static const PublicKeyLayout kLayout{0x6D, 0x9A, 96, {0x01, 0x00, 0x01}, kEntryLength};
  return PublicKeyEntry(kLayout, reference, signature, 0x01, modulus);
}

// A bank key entry before any import: the reference, then 0xFF, as a card issuer leaves it.
Bytes EmptyKeyEntry(std::uint8_t reference) {
  Bytes entry(kEntryLength, 0xFF);
  entry[0] = reference;
  return entry;
}

// Takes exactly three characters from each string, so both need at least three. The result is
// always 8 bytes, the step StateOffset counts with.
Bytes StateEntry(std::uint8_t state, char type, const char* number, const char* version) {
  Bytes entry{state, static_cast<std::uint8_t>(type)};
  for (const char* digits : {number, version})
    for (int i = 0; i < 3; ++i)
      entry.push_back(static_cast<std::uint8_t>(digits[i]));
  return entry;
}

// CheckPinFormat accepts only 8 bytes, so shorter values are filled with blanks: PIN 1234 becomes
// 31 32 33 34 20 20 20 20. Longer values would be cut, which is why the PIN option is limited to 8
// characters beforehand.
Bytes PinBlock(const Bytes& bytes) {
  Bytes block = bytes;
  block.resize(8, 0x20);
  return block;
}

} // namespace

CardImage GDCard::Personalise(const NewCardOptions& options) {
  RejectOption(options.zkaTwoKeys, "the two-key variant", "gd");
  RejectOption(options.publicKeyLsbFirst, "LSB-first public keys", "gd");
  // In the transport state the PIN option is not used, as both secrets then get the transport
  // value.
  if (!options.transportState)
    CheckPinOption(options.pin, 4, 8);
  if (options.contacts.size() > kContacts)
    throw std::invalid_argument("a GD card holds 5 contacts");
  Bytes writeCode;
  if (!options.writeProtectionCode.empty()) {
    RejectOption(options.transportState, "a write-protection code with the transport state", "gd");
    // 16 hex digits make the 8 bytes that CheckPinFormat asks for.
    if (options.writeProtectionCode.size() != 16)
      throw std::invalid_argument("the write-protection code has 16 hex digits");
    writeCode = FromHex(options.writeProtectionCode);
  }

  CardImage image;
  image.atr = ProcessorCardAtr();
  std::string issuer = IssuerCode(options);
  std::string serial = SerialNumber(issuer);
  // Both secrets are issued with the card number's BCD bytes, blank-padded.
  Bytes transportValue = PinBlock(PackBcd(serial.substr(8, 10)));
  // Without a code of its own the write-protection code starts at the transport value, even on a
  // card whose PIN was chosen. Its transport flag is then false, so RefuseVerify does not hold it
  // back.
  if (writeCode.empty())
    writeCode = transportValue;
  int version = options.gdVersion ? *options.gdVersion : kDefaultVersion;
  image.identification = {{"serialNumber", serial}, {"issuer", issuer}};
  image.properties = {{"versionByte", version}};

  image.root = CardFile::Dedicated(CardFile::kMasterFile, "master file");
  image.root->Add(CardFile::Transparent(0x2F02, std::nullopt, "card serial number", SerialNumberFile(serial),
                                        AccessRule::Always(), AccessRule::Never()));
  image.root->Add(CardVersionFile(kPublisher, static_cast<std::uint8_t>(version)));
  CardFile& app =
      image.root->Add(CardFile::Dedicated(kApplication, "GD application", FromHex("D27600007448420110")));
  bool transport = options.transportState;
  Bytes pinValue = transport ? transportValue : PinBlock(Bytes(options.pin.begin(), options.pin.end()));
  app.AddPin({kPinReference, "PIN", pinValue, CardPin::kMaxTries, transport});
  app.AddPin({kWriteCodeReference, "write-protection code", transport ? transportValue : writeCode,
              CardPin::kMaxTries, transport});
  // The PIN opens the application's protected files for reading, and the write-protection code
  // opens them for updating.
  const AccessRule pin = AccessRule::Pin(kPinReference);
  const AccessRule writeProtection = AccessRule::Pin(kWriteCodeReference);

  std::vector<Bytes> counters(kContacts, BigEndian32(options.signatureCounter));
  // No command may update the counters; ComputeSignature raises them by writing to the records
  // directly.
  app.Add(CardFile::Records(kCounters, 0x10, "signature counters", FileStructure::LinearFixed, 4,
                            std::move(counters), AccessRule::Always(), AccessRule::Never()));
  // Both files begin with a count byte, 5 contacts here and 20 key entries in the key file, which
  // is why StateOffset adds 1 and GenerateKeyPair starts its search at 1.
  Bytes states{static_cast<std::uint8_t>(kContacts)};
  Bytes keyFile{static_cast<std::uint8_t>(4 * kContacts)};
  for (int i = 1; i <= kContacts; ++i) {
    for (const Bytes& entry :
         {StateEntry(kPresent, 'V', "001", "001"), StateEntry(kPresent, 'S', "001", "001"),
          StateEntry(kNoKey, 'V', "000", "000"), StateEntry(kNoKey, 'S', "000", "000")})
      states.insert(states.end(), entry.begin(), entry.end());
    int signatureKey = 0x80 + i, decipherKey = 0x85 + i;
    image.keys.push_back({signatureKey,
                          "signature key of contact " + std::to_string(i),
                          {KeyUsage::Sign},
                          RsaKey::Generate(kKeyBits)});
    image.keys.push_back({decipherKey,
                          "decipher key of contact " + std::to_string(i),
                          {KeyUsage::Decipher},
                          RsaKey::Generate(kKeyBits)});
    // The keys are looked up only after both have been added, since adding may move the vector's
    // elements and leave earlier pointers dangling.
    for (const Bytes& entry :
         {KeyEntry(static_cast<std::uint8_t>(signatureKey), true, image.Key(signatureKey)->key.Modulus()),
          KeyEntry(static_cast<std::uint8_t>(decipherKey), false, image.Key(decipherKey)->key.Modulus()),
          EmptyKeyEntry(static_cast<std::uint8_t>(0x90 + i)),
          EmptyKeyEntry(static_cast<std::uint8_t>(0x95 + i))})
      keyFile.insert(keyFile.end(), entry.begin(), entry.end());
  }
  app.Add(CardFile::Transparent(kKeyStates, 0x11, "key states", std::move(states), pin, writeProtection));

  std::vector<Bytes> records;
  // The directory is a count byte, one byte per contact with its number in the high half and 1 in
  // the low half if it has a customer ID, then the IDs without gaps. If only contacts 1 and 3 have
  // one, it starts 50 11 20 31 40 50 and the ID of contact 3 is at 6 + 30 = 36.
  Bytes directory{static_cast<std::uint8_t>(kContacts << 4)};
  Bytes customerIds;
  for (int i = 1; i <= kContacts; ++i) {
    const NewContact* contact =
        i <= static_cast<int>(options.contacts.size()) ? &options.contacts[i - 1] : nullptr;
    // Contacts that were not given keep a record full of FF, already at its final length; the
    // resize below pads the given ones with blanks.
    Bytes record = contact ? HbciContactFields(*contact) : Bytes(kRecordLength, 0xFF);
    record.resize(kRecordLength, 0x20);
    records.push_back(std::move(record));
    bool hasId = contact && !contact->customerId.empty();
    if (hasId) {
      if (contact->customerId.size() > 30)
        throw std::invalid_argument("customer ID longer than 30 characters");
      Bytes id = TextField(contact->customerId, 30);
      customerIds.insert(customerIds.end(), id.begin(), id.end());
    }
    directory.push_back(static_cast<std::uint8_t>(i << 4 | (hasId ? 1 : 0)));
  }
  directory.insert(directory.end(), customerIds.begin(), customerIds.end());
  directory.resize(1 + kContacts + 30 * kContacts, 0xFF);
  app.Add(CardFile::Records(0xA603, 0x12, "contact records", FileStructure::LinearFixed, kRecordLength,
                            std::move(records), pin, writeProtection));
  app.Add(CardFile::Transparent(0xA604, std::nullopt, "contact directory", std::move(directory), pin,
                                writeProtection));
  app.Add(
      CardFile::Transparent(kKeyFile, std::nullopt, "key file", std::move(keyFile), pin, writeProtection));
  return image;
}

// Gives nullptr when the application or the file is absent. A loaded image is only checked for its
// master file, so callers have to test the result.
CardFile* GDCard::ApplicationFile(std::uint16_t fid) {
  CardFile* app = Image().root->Child(kApplication);
  return app ? app->Child(fid) : nullptr;
}

int GDCard::VersionByte() const {
  return Image().properties.value("versionByte", kDefaultVersion);
}

// Class and instruction must both match exactly; nullopt tells the caller that the command is not
// one of this card's own.
std::optional<CardResponse> GDCard::KindCommand(const CommandApdu& apdu) {
  if (apdu.cla == 0x80 && apdu.ins == 0xF6)
    return StatusAnswer(apdu);
  if (apdu.cla == 0x80 && apdu.ins == 0xF2)
    return PinStatus(apdu);
  if (apdu.cla == 0x00 && apdu.ins == 0x46)
    return GenerateKeyPair(apdu);
  return std::nullopt;
}

CardResponse GDCard::StatusAnswer(const CommandApdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x01)
    return {{}, sw::kWrongP1P2};
  if (!apdu.data.empty())
    return {{}, sw::kWrongLength};
  // With the default version 35 and five contacts the data are 01 00 23 05.
  return Reply({0x01, 0x00, static_cast<std::uint8_t>(VersionByte()), static_cast<std::uint8_t>(kContacts)},
               apdu);
}

// Checks the form of the command before the security status, so a wrong parameter gets its own
// status word even when the write-protection code has not been verified.
CardResponse GDCard::GenerateKeyPair(const CommandApdu& apdu) {
  if (apdu.p1 != 0x00)
    return {{}, sw::kWrongP1P2};
  CardKey* key = Image().Key(apdu.p2);
  if (!key || !(IsSignatureKey(key->id) || IsDecipherKey(key->id)))
    return {{}, sw::kReferenceNotFound};
  if (apdu.data.size() != 2)
    return {{}, sw::kWrongLength};
  // 03 00 is 768 as a big-endian number, the same size as kKeyBits and the only one accepted.
  if (apdu.data != Bytes{0x03, 0x00})
    return {{}, sw::kWrongData};
  if (CurrentDf().fid != kApplication || !PinVerified(kWriteCodeReference))
    return {{}, sw::kSecurityStatus};
  CardFile* keyFile = ApplicationFile(kKeyFile);
  if (!keyFile)
    return {{}, sw::kFileNotFound};
  // Steps from entry to entry until the first byte matches or no whole entry is left; the test
  // after the loop tells the two apart. On a new card 0x81 is at 1, 0x86 at 122 and 0x82 at 485.
  std::size_t offset = 1;
  while (offset + kEntryLength <= keyFile->data.size() && keyFile->data[offset] != key->id)
    offset += kEntryLength;
  if (offset + kEntryLength > keyFile->data.size())
    return {{}, sw::kReferenceNotFound};
  // Replaced only once its entry has been found, so that the private key and the public key in the
  // file stay a pair. The key's state byte is left as it was.
  key->key = RsaKey::Generate(kKeyBits);
  Bytes modulus = key->key.Modulus();
  Put(keyFile->data, offset, KeyEntry(static_cast<std::uint8_t>(key->id), IsSignatureKey(key->id), modulus));
  MarkChanged();
  if (!apdu.le)
    return {{}, sw::kOk};
  return Reply(std::move(modulus), apdu);
}

// Returns 0 to accept. One object that is neither a name of the key nor the known algorithm
// refuses the whole template, while an empty list passes.
std::uint16_t GDCard::CheckEnvironment(std::uint8_t crt, const CardKey& key,
                                       const std::vector<Tlv>& objects) {
  for (const Tlv& object : objects) {
    if (NamesKey(object, key))
      continue;
    // Cards from version 35 on know the ISO/IEC 9796-1 algorithm reference 25 explicitly.
    if (object.tag == 0x80 && crt == kSignatureTemplate && object.value == Bytes{0x25} && VersionByte() >= 35)
      continue;
    return sw::kWrongData;
  }
  return 0;
}

std::uint16_t GDCard::CheckPinFormat(const CardPin& pin, const Bytes& data) const {
  return data.size() == 8 ? 0 : sw::kWrongLength;
}

// A single secret still in the transport state blocks verification of each secret in the DF,
// including one that has already been changed.
std::optional<std::uint16_t> GDCard::RefuseVerify(const CardFile& df, const CardPin& pin) const {
  for (const CardPin& other : df.Pins())
    if (other.transport)
      return sw::kConditionsOfUse;
  return std::nullopt;
}

// Both halves have the fixed length made by PinBlock, so the split is at byte 8 and needs no
// separator.
std::variant<std::pair<Bytes, Bytes>, std::uint16_t> GDCard::SplitChangeData(const CardPin& pin,
                                                                             const Bytes& data) const {
  if (data.size() != 16)
    return sw::kWrongLength;
  return std::pair<Bytes, Bytes>{Bytes(data.begin(), data.begin() + 8), Bytes(data.begin() + 8, data.end())};
}

std::uint16_t GDCard::KeyAccess(const CardKey& key) {
  if (std::uint16_t refusal = IsoCard::KeyAccess(key))
    return refusal;
  // A customer key works only while its state in the key state file is active.
  CardFile* states = ApplicationFile(kKeyStates);
  // The bounds test below covers a loaded image whose state file is missing or too short; the key
  // is then refused as if inactive.
  std::size_t offset = StateOffset(key.id);
  if (!states || offset >= states->data.size() || states->data[offset] != kActive)
    return sw::kConditionsOfUse;
  return 0;
}

// The counter moves only after a successful signature. Key 0x82 raises the second record; a
// missing file or record leaves the signature valid and counts nothing.
CardResponse GDCard::ComputeSignature(const CardKey& key, const Bytes& hash) {
  CardResponse signature = Iso9796Signature(key, hash);
  if (signature.sw != sw::kOk)
    return signature;
  CardFile* counters = ApplicationFile(kCounters);
  std::size_t contact = static_cast<std::size_t>(ContactOf(key.id));
  if (counters && contact <= counters->records.size()) {
    Bytes& record = counters->records[contact - 1];
    record = BigEndian32(ReadBigEndian32(record, 0) + 1);
    MarkChanged();
  }
  return signature;
}

// All keys depend on the PIN, whatever their usage; the write-protection code never opens one.
std::uint8_t GDCard::KeyPin(const CardKey& key) const {
  return kPinReference;
}

} // namespace zev::sim
