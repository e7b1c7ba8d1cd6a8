/*
 * Keeps the card's keys usable through a copy in memory of the current contact's state block,
 * keyStates_, from which key records are parsed and into which they are built back. LoadKeys fills
 * that copy, marks keys without a modulus as missing and caches the two bank moduli;
 * ImportPublicKey replaces a cached modulus once the card has been written. Deciphering and
 * signing run on the card, after a command that names the key. Encrypting and verifying use the
 * cached moduli without the card, so one of those two methods must have filled them first.
 */
#include "cards/GDChipcard.h"

#include <algorithm>
#include <optional>

#include "base/OleString.h"
#include "cards/CardData.h"
#include "cards/KeyStateGuard.h"
#include "cards/TextFields.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

// The GD card's keys: their entries and states, key generation and activation, and the operations
// with them.
namespace zev::cards {

namespace {

constexpr std::uint16_t kKeyEntryFile = 0xB300;
// The key state blocks, by short file identifier.
constexpr std::uint8_t kKeyStateFile = 0x11;

// MANAGE SECURITY ENVIRONMENT: SET for computation, with the templates for deciphering and signing.
constexpr std::uint8_t kSetForComputation = 0x41;
constexpr std::uint8_t kConfidentialityTemplate = 0xB8;
constexpr std::uint8_t kSignatureTemplate = 0xB6;
// The algorithm reference of ISO 9796 signatures.
constexpr std::uint8_t kIso9796Algorithm[] = {0x80, 0x01, 0x25};
// The padding indicator in front of a cryptogram: no further indication.
constexpr std::uint8_t kNoPaddingIndicator[] = {0x00};
// GENERATE KEY PAIR data: the modulus length in bits (768).
constexpr std::uint8_t kKeyPairBits[] = {0x03, 0x00};

const Command kSelectKeyEntries = SelectFile(kKeyEntryFile, 0x00, 0x00);
const Command kComputeSignature = PerformSecurityOperation(0x9E, 0x9A, {}, kLeMaximum);

// Counts the first send too, so a busy card gets at most nine repeats.
constexpr int kBusySends = 10;

// An entry has 20 bytes before the modulus, 96 for modulus and padding together, 3 right behind
// the modulus and 2 at the end, 121 in all. ImportPublicKey builds this layout and EntryModulus
// reads it, so an offset must change for both.
constexpr std::size_t kKeyEntryBytes = 121;
constexpr std::size_t kKeyEntryFlagsOffset = 6;
constexpr std::size_t kKeyEntryLengthOffset = 14;
constexpr std::size_t kKeyEntryModulusOffset = 20;
constexpr std::size_t kDigestBytes = 20;
constexpr std::size_t kMaxCryptogramDigits = 192;

// The hex text of a decipher or signature answer, which goes to the host as the card spelt it.
Bstr HexAnswer(const Answer& answer) {
  return Bstr(OleString(answer.Text.begin(), answer.Text.end()));
}

// These four keys have a slot in the state block and a reference that moves with the contact. Keys
// 142 and 143, which KeyReference also accepts, have no slot.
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

// MANAGE SECURITY ENVIRONMENT naming the key by its reference, as private and as public key.
Command SetKeys(std::uint8_t crt, std::uint8_t reference) {
  const std::uint8_t keys[] = {0x84, 0x01, reference, 0x83, 0x01, reference};
  return ManageSecurityEnvironment(kSetForComputation, crt, keys);
}

} // namespace

// Shifts a key with a state entry by the contact: key 129 has reference 129 on contact 1 and 130
// on contact 2. Keys 142 and 143 keep their number on every contact; other ids are a card data
// error. The range check keeps the cast from cutting the reference to another key's.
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
  // Blocks of 32 bytes start at offset 1: contact 1 gives 1, contact 2 gives 33 and contact 8
  // gives 225. Contact 9 would give 257, which no longer fits one byte.
  if (contactIndex < 1 || contactIndex > 8)
    throw svCOM::Exception(E_INVALIDARG);
  return static_cast<std::uint8_t>(32 * contactIndex - 31);
}

} // namespace

void GDChipcard::ReadKeyStates() {
  const std::uint8_t offset = KeyStateBlockOffset(ContactIndex());
  const crypto::Bytes block = Transmit(ReadBinary(kKeyStateFile, offset, kKeyStateBlockSize)).Data;
  // The size is checked before the copy, so an answer of the wrong length leaves keyStates_ as it
  // was.
  if (block.size() != kKeyStateBlockSize)
    ThrowCardDataError();
  // Bytes of 0xFF become zero in memory only; the card gets those zeros with the next
  // WriteKeyStates.
  std::replace_copy(block.begin(), block.end(), keyStates_.begin(), std::uint8_t{0xFF}, std::uint8_t{0x00});
}

// Sends the whole block, so changing one key also rewrites the other three entries from memory.
// keyStates_ must therefore hold the block of the current contact.
void GDChipcard::WriteKeyStates() {
  const std::uint8_t offset = KeyStateBlockOffset(ContactIndex());
  VerifyWriteProtection();
  Transmit(UpdateBinary(kKeyStateFile, offset, keyStates_));
}

std::uint8_t& GDChipcard::KeyStateByte(LONG keyId) {
  return keyStates_[KeyStateOffset(keyId)];
}

// An entry is one state byte, one letter, three digits of number and three digits of version. A
// state byte that is neither missing nor active counts as present, and the certificate type is
// reset because the entry has no place for it.
void GDChipcard::ParseKeyEntry(LONG keyId) {
  const std::uint8_t* entry = keyStates_.data() + KeyStateOffset(keyId);
  KeyRecord& record = RequireKeyRecord(keyId);
  record.State = entry[0] == kKeyStateMissing || entry[0] == kKeyStateActive ? entry[0] : kKeyStatePresent;
  record.Number = DigitField(entry + 2, 3);
  record.Version = DigitField(entry + 5, 3);
  record.CertificateType = 0;
}

// The reverse of ParseKeyEntry, in memory only. An active key 129 with number 4 and version 12
// becomes the active state byte followed by "S004012". A record state outside the three known ones
// leaves a zero state byte.
void GDChipcard::BuildKeyEntry(LONG keyId) {
  std::uint8_t* entry = keyStates_.data() + KeyStateOffset(keyId);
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

// The file starts with a count byte, then entries of 121 bytes, so they lie at offsets 1, 122, 243
// and so on. The first entry whose leading byte is the reference wins; none is a card data error.
// The file stays selected, and callers count on that when they read or write at the returned
// offset.
std::uint16_t GDChipcard::FindKeyEntry(std::uint8_t reference) {
  Transmit(kSelectKeyEntries);
  const unsigned count = ReadBinaryExactly(0, 1)[0];
  for (unsigned i = 0; i < count; ++i) {
    const unsigned offset = 1 + static_cast<unsigned>(kKeyEntryBytes) * i;
    if (ReadBinaryExactly(offset, 1)[0] == reference)
      return static_cast<std::uint16_t>(offset);
  }
  ThrowCardDataError();
}

// Can write to the card: a key whose state says it exists but whose modulus starts with four 0xFF
// bytes is set to missing there too.
void GDChipcard::LoadKeys() {
  static constexpr LONG kOrder[] = {134, 129, 150, 145};
  ReadKeyStates();
  for (LONG keyId : kOrder) {
    std::uint8_t& state = KeyStateByte(keyId);
    // A key already marked missing is not looked up, so this loop does not need an entry for it.
    // The bank moduli below are looked up whatever their state, so 150 and 145 need entries.
    if (state == kKeyStateMissing)
      continue;
    const unsigned offset = FindKeyEntry(KeyReference(keyId)) + kKeyEntryModulusOffset;
    const crypto::Bytes head = ReadBinaryExactly(offset, 4);
    if (std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0xFF; })) {
      state = kKeyStateMissing;
      WriteKeyStates();
    }
  }
  // Parsing waits until all states are corrected, so the records take over the corrected ones.
  for (LONG keyId : kOrder)
    ParseKeyEntry(keyId);

  LoadBankModulus(150, bankCipherModulus_);
  LoadBankModulus(145, bankSignatureModulus_);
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
  // This flag marks a modulus stored with its least significant byte first. Only the bytes in use
  // are turned round, so no padding moves to the front.
  if ((entry[kKeyEntryFlagsOffset] & 0x08) != 0)
    std::reverse(modulus.begin(), modulus.end());
  return modulus;
}

// Fewer than four bytes never count as empty, which also keeps the test inside the vector.
bool IsEmptyModulus(const crypto::Bytes& modulus) {
  return modulus.size() >= 4 &&
         std::all_of(modulus.begin(), modulus.begin() + 4, [](std::uint8_t b) { return b == 0xFF; });
}

} // namespace

crypto::Bytes GDChipcard::ReadKeyEntry(LONG keyId) {
  const std::uint16_t offset = FindKeyEntry(KeyReference(keyId));
  return ReadBinaryExactly(offset, kKeyEntryBytes);
}

// An empty entry loads as no key (all zeros), so the contact stays usable and ImportPublicKey can
// fill it; the card error is left to a host that asks for that modulus.
void GDChipcard::LoadBankModulus(LONG keyId, std::array<std::uint8_t, kModulusBytes>& modulus) {
  // The entry is read before the old modulus is cleared, so a failed read leaves the cached one in
  // place.
  const std::optional<crypto::Bytes> stored = EntryModulus(ReadKeyEntry(keyId));
  modulus.fill(0);
  if (!stored || IsEmptyModulus(*stored))
    return;
  // Aligns to the right: a modulus of 64 bytes fills positions 32 to 95 and leaves 32 leading
  // zeros.
  std::copy(stored->begin(), stored->end(), modulus.end() - static_cast<std::ptrdiff_t>(stored->size()));
}

Bstr GDChipcard::ReadKeyModulus(LONG keyId) {
  const std::optional<crypto::Bytes> modulus = EntryModulus(ReadKeyEntry(keyId));
  if (!modulus)
    ThrowCardDataError();
  return Bstr(crypto::BytesToHexW(*modulus));
}

// Only the two bank keys can be imported. The text is converted before write protection is
// verified, so an exception from the conversion comes before any write.
void GDChipcard::ImportPublicKey(LONG keyId, BSTR hexModulus) {
  if (keyId != 145 && keyId != 150)
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  const crypto::Bytes modulus = FittedBankModulus(hexModulus, kModulusBytes);

  VerifyWriteProtection();
  // Leading zeros are not stored as part of the modulus. If all bytes are zero, the length is 0
  // and the whole field becomes padding.
  const auto first = std::find_if(modulus.begin(), modulus.end(), [](std::uint8_t b) { return b != 0; });
  const std::size_t length = static_cast<std::size_t>(modulus.end() - first);
  const std::uint8_t reference = KeyReference(keyId);

  crypto::Bytes entry;
  entry.reserve(kKeyEntryBytes);
  entry.push_back(reference);
  // The sixth byte here lands on the flags offset and has bit 0x08 clear, so EntryModulus reads
  // the modulus back in the order written below.
  const std::uint8_t header[] = {
      0x00, 0x6D, 0x9A, 0x0F, 0x80, 0x01, keyId == 145 ? std::uint8_t{0x08} : std::uint8_t{0x02},
      0x80, 0x6D, 0x08, 0x01, 0x01, 0x10};
  entry.insert(entry.end(), std::begin(header), std::end(header));
  entry.push_back(static_cast<std::uint8_t>(length));
  entry.insert(entry.end(), {0x13, 0x03, 0x00});
  entry.push_back(static_cast<std::uint8_t>(kModulusBytes - length));
  entry.push_back(reference);
  // The padding follows the three bytes after the modulus, not the modulus itself. With 64 bytes,
  // the modulus takes offsets 20 to 83, those three bytes 84 to 86, and 32 zeros come next, so the
  // entry stays 121 bytes long.
  entry.insert(entry.end(), first, modulus.end());
  entry.insert(entry.end(), {0x01, 0x00, 0x01});
  entry.insert(entry.end(), kModulusBytes - length, 0x00);
  entry.insert(entry.end(), {0x00, 0x00});

  // Looked up right before the write, because the lookup also selects the file that UpdateBinary
  // addresses by offset.
  const std::uint16_t offset = FindKeyEntry(reference);
  Transmit(UpdateBinary(offset, entry));
  // The cached modulus changes last, so an exception from the card write leaves the old one in
  // use.
  std::copy(modulus.begin(), modulus.end(),
            (keyId == 150 ? bankCipherModulus_ : bankSignatureModulus_).begin());
}

// Runs the conversion ImportPublicKey starts with and drops the result; only an exception tells
// the caller that the text does not fit. The key id plays no part.
void GDChipcard::CheckPublicKey(LONG, BSTR hexModulus) {
  FittedBankModulus(hexModulus, kModulusBytes);
}

void GDChipcard::StoreKeyState(LONG keyId) {
  if (!IsKeyWithEntry(keyId))
    throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported);
  VerifyWriteProtection();
  StoreKeyEntry(keyId);
}

// Restores the old block when the write fails. Otherwise the next write for another key would send
// the rejected entry along with it. Callers check the key id and verify write protection first.
void GDChipcard::StoreKeyEntry(LONG keyId) {
  const std::array<std::uint8_t, kKeyStateBlockSize> previous = keyStates_;
  BuildKeyEntry(keyId);
  try {
    WriteKeyStates();
  } catch (...) {
    keyStates_ = previous;
    throw;
  }
}

void GDChipcard::GeneratePrivateKey(LONG keyId) {
  // Called only for its exception: KeyReference accepts 142 and 143 as well, and those would fail
  // in ParseKeyEntry only after the card had generated a key.
  KeyStateOffset(keyId);
  const std::uint8_t reference = KeyReference(keyId);
  VerifyWriteProtection();
  Transmit(Command{0x00, ins::kGenerateKeyPair, 0x00, reference,
                   crypto::SecureBytes(std::begin(kKeyPairBits), std::end(kKeyPairBits)), kModulusBytes});
  // The states are read again instead of being set here, so the record shows what the card holds
  // after the generation.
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
  // The record changes first because BuildKeyEntry takes the state from it. On failure
  // StoreKeyEntry restores the block and the handler below restores the record, so both agree
  // again.
  record.State = kKeyStateActive;
  try {
    StoreKeyEntry(keyId);
  } catch (...) {
    record.State = previous;
    throw;
  }
}

Answer GDChipcard::TransmitRepeatedWhileBusy(const Command& command) {
  const auto busy = [](const Answer& answer) {
    return StatusWords().MeaningOf(answer.StatusWord) == StatusMeaning::Busy;
  };
  // Uses Exchange so that the status word can be looked at here before it is checked. Repeats
  // follow without a pause, and a card still busy after the tenth send is left to Check.
  Answer answer = Exchange(command);
  for (int send = 1; send < kBusySends && busy(answer); ++send)
    answer = Exchange(command);
  StatusWords().Check(answer.StatusWord);
  return answer;
}

Bstr GDChipcard::DecryptSessionKey(LONG keyId, BSTR hexCryptogram) {
  const UINT digits = hexCryptogram ? SysStringLen(hexCryptogram) : 0;
  // A null text counts as empty and is refused, as is one longer than the 96 bytes of a block.
  if (digits == 0 || digits > kMaxCryptogramDigits)
    throw svCOM::Exception(E_INVALIDARG);
  const std::uint8_t reference = KeyReference(keyId);
  const crypto::Bytes block = crypto::HexToBytesRightAligned(hexCryptogram, digits, kModulusBytes, nullptr);
  // The data field is the padding indicator followed by the block, 97 bytes in all. It carries no
  // key reference, so the card knows the key only from the SetKeys command sent before it.
  Command decipher = PerformSecurityOperation(0x80, 0x86, kNoPaddingIndicator, kLeMaximum);
  decipher.Append(block);

  KeyStateGuard guard(*this, keyId);
  Transmit(SetKeys(kConfidentialityTemplate, reference));
  return HexAnswer(TransmitRepeatedWhileBusy(decipher));
}

Bstr GDChipcard::SignMessageDigest(LONG keyId, BSTR hexDigest) {
  const std::uint8_t reference = KeyReference(keyId);
  const crypto::Bytes digest = crypto::HexToBytesRightAligned(
      hexDigest, hexDigest ? SysStringLen(hexDigest) : 0, kDigestBytes, nullptr);

  KeyStateGuard guard(*this, keyId);
  Command setKeys = SetKeys(kSignatureTemplate, reference);
  // Below version byte 35, or in any other signature mode, the command names the key alone and no
  // algorithm.
  if (versionByte_ >= 35 && SameIgnoringCase(signatureMode_.View(), OLESTR("ISO9796")))
    setKeys.Append(kIso9796Algorithm);
  Transmit(setKeys);
  // Hands the digest to the card. The next command carries no data and signs what was set here, so
  // the order of the three commands matters; only the last is repeated while the card is busy.
  Transmit(PerformSecurityOperation(0x90, 0x81, digest));
  return HexAnswer(TransmitRepeatedWhileBusy(kComputeSignature));
}

// Works on the host with the cached modulus of key 150, whatever key id is passed.
Bstr GDChipcard::EncryptSessionKey(LONG, BSTR hexSessionKey) {
  // A zero modulus (imported as "00", or an entry that holds no key) is no key to encrypt with.
  RequireModulus(bankCipherModulus_.data(), kModulusBytes);
  const crypto::Bytes block = crypto::HexToBytesRightAligned(
      hexSessionKey, hexSessionKey ? SysStringLen(hexSessionKey) : 0, kModulusBytes, nullptr);
  return Bstr(crypto::BytesToHexW(
      crypto::RsaPublicOperation(kModulusBytes, bankCipherModulus_.data(), block.data())));
}

bool GDChipcard::VerifySignature(LONG keyId, BSTR hexDigest, BSTR hexSignature) {
  const UINT digits = hexSignature ? SysStringLen(hexSignature) : 0;
  // A missing or overlong signature is an invalid argument, not a signature that fails to verify.
  if (digits == 0 || digits > kMaxCryptogramDigits)
    throw svCOM::Exception(E_INVALIDARG);
  const crypto::Bytes digest = crypto::HexToBytesRightAligned(
      hexDigest, hexDigest ? SysStringLen(hexDigest) : 0, kDigestBytes, nullptr);
  const crypto::Bytes signature =
      crypto::HexToBytesRightAligned(hexSignature, digits, kModulusBytes, nullptr);
  return crypto::VerifyIso9796Signature(digest.data(), kModulusBytes, bankSignatureModulus_.data(),
                                        signature.data());
}

} // namespace zev::cards
