#include "sim/IsoCard.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "sim/Iso9796Signer.h"

namespace zev::sim {

namespace {

constexpr std::uint8_t kChainingBit = 0x10;
constexpr std::size_t kMaxChainedData = 1024;

Bytes WithStatus(Bytes data, std::uint16_t sw) {
  data.push_back(static_cast<std::uint8_t>(sw >> 8));
  data.push_back(static_cast<std::uint8_t>(sw));
  return data;
}

CardResponse Status(std::uint16_t sw) {
  return {{}, sw};
}

// Compared in constant time.
bool MatchesPin(const Bytes& value, const CardPin& pin) {
  return value.size() == pin.value.size() &&
         CRYPTO_memcmp(value.data(), pin.value.data(), pin.value.size()) == 0;
}

} // namespace

// The file pointers start out null, so Reset must run before the first command to make the root
// the current DF. They point into the tree that image_ owns.
IsoCard::IsoCard(CardImage image, std::string path) : image_(std::move(image)), path_(std::move(path)) {
  Reset();
}

// PIN values and tries left belong to the image and stay as they are, so a reset does not give
// back lost tries.
void IsoCard::Reset() {
  currentDf_ = image_.root.get();
  currentEf_ = nullptr;
  verified_.clear();
  environment_.clear();
  hash_.reset();
  chain_.reset();
}

Bytes IsoCard::Transmit(const Bytes& command) {
  auto apdu = CommandApdu::Parse(command);
  if (!apdu) {
    chain_.reset();
    return WithStatus({}, sw::kWrongLength);
  }
  changed_ = false;
  CardResponse response = Execute(*apdu);
  if (changed_ && !path_.empty()) {
    try {
      WriteBack();
    } catch (const CardImageError& e) {
      // The card's memory did not take the write.
      response = Status(sw::kMemoryFailure);
      storeFailure_ = {e.what(), e.DiskFull()};
    } catch (const std::exception& e) {
      response = Status(sw::kMemoryFailure);
      storeFailure_ = {e.what(), false};
    }
  }
  return WithStatus(std::move(response.data), response.sw);
}

void IsoCard::WriteBack() {
  if (!lock_)
    throw CardImageError("the card image " + path_ + " is not held");
  lock_->File().Replace(image_.ToText());
}

std::vector<std::string> IsoCard::UnblockPins(const std::optional<Bytes>& newValue) {
  std::vector<std::string> names;
  for (CardPin* pin : image_.root->AllPins()) {
    const bool renewed = newValue && pin->name == "PIN";
    if (pin->triesLeft == CardPin::kMaxTries && !renewed)
      continue;
    pin->triesLeft = CardPin::kMaxTries;
    if (renewed) {
      pin->value = *newValue;
      pin->transport = false;
    }
    PinTriesChanged(*pin);
    names.push_back(pin->name);
  }
  if (!names.empty() && !path_.empty())
    WriteBack();
  return names;
}

CardResponse IsoCard::Execute(const CommandApdu& received) {
  std::uint8_t cla = received.cla;
  if ((cla & 0xE0) != 0x00 && (cla & 0xE0) != 0x80)
    return Status(sw::kClaNotSupported);
  if (cla & 0x03)
    return Status(sw::kLogicalChannel);
  if (cla & 0x0C)
    return Status(sw::kSecureMessaging);

  CommandApdu apdu = received;
  if (chain_ && (chain_->ins != apdu.ins || chain_->p1 != apdu.p1 || chain_->p2 != apdu.p2 ||
                 (chain_->cla & ~kChainingBit) != (cla & ~kChainingBit))) {
    chain_.reset();
    return Status(sw::kLastOfChainExpected);
  }
  if (cla & kChainingBit) {
    if ((cla & 0x80) || apdu.ins != 0x2A)
      return Status(sw::kChainingUnsupported);
    std::size_t total = (chain_ ? chain_->data.size() : 0) + apdu.data.size();
    if (apdu.le || total > kMaxChainedData) {
      chain_.reset();
      return Status(sw::kWrongLength);
    }
    if (!chain_) {
      chain_ = apdu;
    } else {
      chain_->data.insert(chain_->data.end(), apdu.data.begin(), apdu.data.end());
    }
    return Status(sw::kOk);
  }
  if (chain_) {
    Bytes joined = std::move(chain_->data);
    joined.insert(joined.end(), apdu.data.begin(), apdu.data.end());
    chain_.reset();
    if (joined.size() > kMaxChainedData)
      return Status(sw::kWrongLength);
    apdu.data = std::move(joined);
  }

  using Handler = CardResponse (IsoCard::*)(const CommandApdu&);
  static constexpr std::pair<std::uint8_t, Handler> kInterindustryInstructions[] = {
      {0xA4, &IsoCard::Select},
      {0xB0, &IsoCard::ReadBinary},
      {0xD6, &IsoCard::UpdateBinary},
      {0xB2, &IsoCard::ReadRecord},
      {0xDC, &IsoCard::UpdateRecord},
      {0x20, &IsoCard::Verify},
      {0x24, &IsoCard::ChangeReferenceData},
      {0x22, &IsoCard::ManageSecurityEnvironment},
      {0x2A, &IsoCard::PerformSecurityOperation},
  };
  // Proprietary classes carry only the kind's own instructions.
  if (!(cla & 0x80))
    for (const auto& [ins, handler] : kInterindustryInstructions)
      if (apdu.ins == ins)
        return (this->*handler)(apdu);
  if (auto response = KindCommand(apdu))
    return *response;
  return Status(sw::kInsNotSupported);
}

CardResponse IsoCard::Reply(Bytes data, const CommandApdu& apdu) {
  if (!apdu.le)
    return Status(sw::kWrongLength);
  // 256 is accepted even for longer data. With any other value, 30 bytes and Le 10 give the status
  // word for 30, while Le 40 returns the 30 bytes without a warning.
  if (*apdu.le != 256 && *apdu.le < data.size())
    return Status(sw::WrongLe(data.size()));
  return {std::move(data), sw::kOk};
}

CardResponse IsoCard::Iso9796Signature(const CardKey& key, const Bytes& hash) {
  auto signature = Iso9796Signer::Sign(key.key, hash);
  if (!signature)
    return Status(sw::kWrongData);
  return {std::move(*signature), sw::kOk};
}

CardResponse IsoCard::Decipher(const CardKey& key, const Bytes& data) {
  // The first byte is the padding indicator and is removed before the length check: a 768-bit key
  // needs 97 bytes here, 1 + 96. Testing for empty data first keeps data[0] valid.
  if (data.empty() || data[0] != 0x00)
    return Status(sw::kWrongData);
  Bytes cryptogram(data.begin() + 1, data.end());
  if (cryptogram.size() != key.key.Size())
    return Status(sw::kWrongLength);
  auto plain = key.key.PrivateOperation(cryptogram);
  if (!plain)
    return Status(sw::kWrongData);
  return {std::move(*plain), sw::kOk};
}

void IsoCard::SelectDf(CardFile& df) {
  // Keys and hash belong to the DF they were chosen in and are dropped on leaving it; selecting
  // the same DF again keeps them. Verified PINs survive either way, because their entries carry
  // the DF they belong to.
  if (&df != currentDf_) {
    environment_.clear();
    hash_.reset();
  }
  currentDf_ = &df;
  currentEf_ = nullptr;
}

// Looks the file up first and changes the current selection only once it is found, so a failed
// SELECT leaves the earlier files current.
CardResponse IsoCard::Select(const CommandApdu& apdu) {
  if (apdu.p2 != 0x00 && apdu.p2 != 0x04 && apdu.p2 != 0x0C)
    return Status(sw::kWrongP1P2);
  CardFile* found = nullptr;
  switch (apdu.p1) {
  case 0x00: {
    if (apdu.data.empty()) {
      found = image_.root.get();
      break;
    }
    if (apdu.data.size() != 2)
      return Status(sw::kWrongLength);
    // The order decides when identifiers repeat: the master file first, then the current DF, its
    // children and last its parent. 0x3F and 0x00 join to 0x3F00.
    std::uint16_t fid = static_cast<std::uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    if (fid == CardFile::kMasterFile)
      found = image_.root.get();
    else if (fid == currentDf_->fid)
      found = currentDf_;
    else if (CardFile* child = currentDf_->Child(fid))
      found = child;
    else if (currentDf_->Parent() && currentDf_->Parent()->fid == fid)
      found = currentDf_->Parent();
    break;
  }
  case 0x01:
  case 0x02: {
    if (apdu.data.size() != 2)
      return Status(sw::kWrongLength);
    CardFile* child = currentDf_->Child(static_cast<std::uint16_t>(apdu.data[0] << 8 | apdu.data[1]));
    // P1 01 accepts only a DF and P1 02 only an EF; a child of the other type counts as not found.
    if (child && child->IsDedicated() == (apdu.p1 == 0x01))
      found = child;
    break;
  }
  case 0x03:
    if (!apdu.data.empty())
      return Status(sw::kWrongLength);
    found = currentDf_->Parent();
    break;
  case 0x04:
    if (apdu.data.empty() || apdu.data.size() > 16)
      return Status(sw::kWrongLength);
    // The search starts at the root, so an application can be selected by its AID from any current
    // DF.
    found = image_.root->FindByAid(apdu.data);
    break;
  default:
    return Status(sw::kWrongP1P2);
  }
  if (!found)
    return Status(sw::kFileNotFound);
  if (found->IsDedicated()) {
    SelectDf(*found);
  } else {
    // SelectDf clears the current EF, so the EF has to be set after it.
    SelectDf(found->Dedicated());
    currentEf_ = found;
  }
  // The selection already stands here: a too short Le makes FileControl answer with an error, but
  // the file stays selected.
  if (apdu.p2 == 0x0C || !apdu.le)
    return Status(sw::kOk);
  return FileControl(*found, apdu);
}

CardResponse IsoCard::FileControl(const CardFile& file, const CommandApdu& apdu) const {
  Bytes content;
  // 0x38 stays for a DF, which matches none of the EF structures below.
  std::uint8_t descriptor = 0x38;
  if (file.structure == FileStructure::Transparent)
    descriptor = 0x01;
  if (file.structure == FileStructure::LinearFixed)
    descriptor = 0x02;
  if (file.structure == FileStructure::LinearVariable)
    descriptor = 0x04;
  AppendTlv(content, 0x82, {descriptor});
  AppendTlv(content, 0x83, {static_cast<std::uint8_t>(file.fid >> 8), static_cast<std::uint8_t>(file.fid)});
  if (!file.aid.empty())
    AppendTlv(content, 0x84, file.aid);
  if (file.structure == FileStructure::Transparent)
    AppendTlv(
        content, 0x80,
        {static_cast<std::uint8_t>(file.data.size() >> 8), static_cast<std::uint8_t>(file.data.size())});
  // The short identifier sits in the upper five bits, so 5 is written as 0x28.
  if (file.sfi)
    AppendTlv(content, 0x88, {static_cast<std::uint8_t>(*file.sfi << 3)});
  Bytes fcp;
  // P2 04 asks for the FCP template 62; the other value that gets this far, 00, receives the FCI
  // template 6F with the same content.
  AppendTlv(fcp, apdu.p2 == 0x04 ? 0x62 : 0x6F, content);
  return Reply(std::move(fcp), apdu);
}

// A reference with bit 0x80 is looked up in the current DF, so the same reference can give another
// answer after a SELECT.
bool IsoCard::PinVerified(std::uint8_t reference) {
  auto [df, pin] = FindPin(reference);
  return pin && verified_.count({df, pin->Number()}) > 0;
}

CardResponse IsoCard::PinStatus(const CommandApdu& apdu) {
  if (apdu.p1 != 0x00)
    return Status(sw::kWrongP1P2);
  if (!apdu.data.empty())
    return Status(sw::kWrongLength);
  // No test for a blocked PIN is made, unlike in PinTarget, so its state can still be read.
  CardPin* pin = FindPin(apdu.p2).second;
  if (!pin)
    return Status(sw::kReferenceNotFound);
  return Reply({static_cast<std::uint8_t>(CardPin::kMaxTries << 4 | pin->triesLeft)}, apdu);
}

std::pair<CardFile*, CardPin*> IsoCard::FindPin(std::uint8_t reference) {
  // Bit 0x80 marks a PIN local to a DF. The DF is returned even when the PIN is missing, so
  // callers must test the second member.
  CardFile* df = (reference & 0x80) ? currentDf_ : image_.root.get();
  return {df, df->Pin(reference)};
}

bool IsoCard::Allowed(const AccessRule& rule, CardFile& file) {
  switch (rule.kind) {
  case AccessRule::Kind::Always:
    return true;
  case AccessRule::Kind::Never:
    return false;
  case AccessRule::Kind::Pin:
    break;
  }
  // A local PIN is sought in the DF that holds the file. A rule that names a PIN missing there
  // denies access.
  CardFile* df = (rule.pinReference & 0x80) ? &file.Dedicated() : image_.root.get();
  CardPin* pin = df->Pin(rule.pinReference);
  return pin && verified_.count({df, pin->Number()}) > 0;
}

std::variant<CardFile*, std::uint16_t> IsoCard::BinaryTarget(const CommandApdu& apdu, std::size_t& offset) {
  CardFile* file = nullptr;
  // P1 0x85 with P2 0x10 means short identifier 5 at offset 16. Without the top bit both bytes
  // form the offset into the current EF: 0x01 and 0x20 give 288.
  if (apdu.p1 & 0x80) {
    if (apdu.p1 & 0x60)
      return sw::kWrongP1P2;
    file = currentDf_->ChildBySfi(apdu.p1 & 0x1F);
    if (!file)
      return sw::kFileNotFound;
    // Set before the structure and access checks, so even a refused command leaves this EF
    // current.
    currentEf_ = file;
    offset = apdu.p2;
  } else {
    file = currentEf_;
    if (!file)
      return sw::kNoCurrentEf;
    offset = static_cast<std::size_t>(apdu.p1 << 8 | apdu.p2);
  }
  if (file->structure != FileStructure::Transparent)
    return sw::kIncompatibleFile;
  return file;
}

std::variant<CardFile*, std::uint16_t> IsoCard::Accessed(std::variant<CardFile*, std::uint16_t> target,
                                                         const CommandApdu& apdu, FileAccess access) {
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return *status;
  CardFile& file = *std::get<CardFile*>(target);
  const bool reading = access == FileAccess::Read;
  if (apdu.data.empty() != reading || apdu.le.has_value() != reading)
    return sw::kWrongLength;
  if (!Allowed(reading ? file.read : file.update, file))
    return sw::kSecurityStatus;
  return &file;
}

CardResponse IsoCard::ReadBinary(const CommandApdu& apdu) {
  std::size_t offset = 0;
  auto target = Accessed(BinaryTarget(apdu, offset), apdu, FileAccess::Read);
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return Status(*status);
  CardFile& file = *std::get<CardFile*>(target);
  if (offset >= file.data.size())
    return Status(sw::kWrongOffset);
  std::size_t available = file.data.size() - offset;
  std::size_t count = std::min(available, *apdu.le);
  auto first = file.data.begin() + static_cast<std::ptrdiff_t>(offset);
  Bytes data(first, first + static_cast<std::ptrdiff_t>(count));
  // Le 00 asks for everything up to 256 bytes; an explicit Le that runs past the end is warned.
  bool short_ = count < *apdu.le && *apdu.le != 256;
  return {std::move(data), short_ ? sw::kEndOfFile : sw::kOk};
}

CardResponse IsoCard::UpdateBinary(const CommandApdu& apdu) {
  std::size_t offset = 0;
  auto target = Accessed(BinaryTarget(apdu, offset), apdu, FileAccess::Update);
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return Status(*status);
  CardFile& file = *std::get<CardFile*>(target);
  if (offset >= file.data.size())
    return Status(sw::kWrongOffset);
  if (apdu.data.size() > file.data.size() - offset)
    return Status(sw::kWrongLength);
  std::copy(apdu.data.begin(), apdu.data.end(), file.data.begin() + static_cast<std::ptrdiff_t>(offset));
  MarkChanged();
  return Status(sw::kOk);
}

std::variant<CardFile*, std::uint16_t> IsoCard::RecordTarget(const CommandApdu& apdu) {
  // The low three bits must be 4, meaning that P1 is a record number. The rest is the short
  // identifier: 0x2C addresses file 5, and 0x04 the current EF.
  if ((apdu.p2 & 0x07) != 0x04)
    return sw::kWrongP1P2;
  std::uint8_t sfi = apdu.p2 >> 3;
  CardFile* file = nullptr;
  if (sfi == 0) {
    file = currentEf_;
    if (!file)
      return sw::kNoCurrentEf;
  } else {
    if (sfi == 0x1F)
      return sw::kWrongP1P2;
    file = currentDf_->ChildBySfi(sfi);
    if (!file)
      return sw::kFileNotFound;
    currentEf_ = file;
  }
  if (!file->HasRecords())
    return sw::kIncompatibleFile;
  return file;
}

CardResponse IsoCard::ReadRecord(const CommandApdu& apdu) {
  auto target = Accessed(RecordTarget(apdu), apdu, FileAccess::Read);
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return Status(*status);
  CardFile& file = *std::get<CardFile*>(target);
  if (apdu.p1 == 0 || apdu.p1 > file.records.size())
    return Status(sw::kRecordNotFound);
  return Reply(file.records[apdu.p1 - 1u], apdu);
}

CardResponse IsoCard::UpdateRecord(const CommandApdu& apdu) {
  auto target = Accessed(RecordTarget(apdu), apdu, FileAccess::Update);
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return Status(*status);
  CardFile& file = *std::get<CardFile*>(target);
  if (apdu.p1 == 0 || apdu.p1 > file.records.size())
    return Status(sw::kRecordNotFound);
  bool fits = file.structure == FileStructure::LinearFixed ? apdu.data.size() == file.recordLength
                                                           : apdu.data.size() <= file.recordLength;
  if (!fits)
    return Status(sw::kWrongLength);
  file.records[apdu.p1 - 1u] = apdu.data;
  MarkChanged();
  return Status(sw::kOk);
}

std::variant<std::pair<CardFile*, CardPin*>, std::uint16_t> IsoCard::PinTarget(const CommandApdu& apdu) {
  if (apdu.p1 != 0x00)
    return sw::kWrongP1P2;
  if (apdu.le)
    return sw::kWrongLength;
  auto found = FindPin(apdu.p2);
  if (!found.second)
    return sw::kReferenceNotFound;
  // WrongPinValue lowers the count without a test of its own, so VERIFY and CHANGE REFERENCE DATA
  // both depend on this refusal.
  if (found.second->Blocked())
    return sw::kBlocked;
  return found;
}

CardResponse IsoCard::WrongPinValue(CardFile* df, CardPin& pin) {
  --pin.triesLeft;
  verified_.erase({df, pin.Number()});
  // Called before Transmit saves the image, so a copy of the count that a kind keeps in a file is
  // stored along with it.
  PinTriesChanged(pin);
  MarkChanged();
  return Status(sw::WrongPin(static_cast<unsigned>(pin.triesLeft)));
}

CardResponse IsoCard::Verify(const CommandApdu& apdu) {
  auto target = PinTarget(apdu);
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return Status(*status);
  auto [df, pin] = std::get<std::pair<CardFile*, CardPin*>>(target);
  if (apdu.data.empty()) {
    // Without data VERIFY asks for the state of the PIN.
    if (verified_.count({df, pin->Number()}))
      return Status(sw::kOk);
    return Status(sw::WrongPin(static_cast<unsigned>(pin->triesLeft)));
  }
  // Neither this refusal nor a format error costs a try or ends an earlier verification.
  if (auto refusal = RefuseVerify(*df, *pin))
    return Status(*refusal);
  if (std::uint16_t format = CheckPinFormat(*pin, apdu.data))
    return Status(format);
  // Dropped before the comparison, so a correct transport value also leaves the PIN unverified.
  verified_.erase({df, pin->Number()});
  if (!MatchesPin(apdu.data, *pin))
    return WrongPinValue(df, *pin);
  // A full count needs no change, which spares a save on an ordinary correct VERIFY.
  if (pin->triesLeft != CardPin::kMaxTries) {
    pin->triesLeft = CardPin::kMaxTries;
    PinTriesChanged(*pin);
    MarkChanged();
  }
  // The right transport value restores the tries but opens nothing, even where the answer is the
  // normal status. The PIN has to be changed first.
  if (pin->transport)
    return Status(TransportPinAnswer());
  verified_.insert({df, pin->Number()});
  return Status(sw::kOk);
}

CardResponse IsoCard::ChangeReferenceData(const CommandApdu& apdu) {
  if (!HasChangeReferenceData())
    return Status(sw::kInsNotSupported);
  auto target = PinTarget(apdu);
  if (auto* status = std::get_if<std::uint16_t>(&target))
    return Status(*status);
  auto [df, pin] = std::get<std::pair<CardFile*, CardPin*>>(target);
  // Data that cannot be split is refused without costing a try; only a wrong old value does.
  auto split = SplitChangeData(*pin, apdu.data);
  if (auto* status = std::get_if<std::uint16_t>(&split))
    return Status(*status);
  auto& [oldValue, newValue] = std::get<std::pair<Bytes, Bytes>>(split);
  bool match = MatchesPin(oldValue, *pin);
  OPENSSL_cleanse(oldValue.data(), oldValue.size());
  if (!match)
    return WrongPinValue(df, *pin);
  // A successful change also ends the transport state, restores the tries and counts as a
  // verification, so no VERIFY is needed afterwards.
  pin->value = std::move(newValue);
  pin->triesLeft = CardPin::kMaxTries;
  pin->transport = false;
  PinTriesChanged(*pin);
  verified_.insert({df, pin->Number()});
  MarkChanged();
  return Status(sw::kOk);
}

const IsoCard::SelectedKey* IsoCard::Selected(std::uint8_t crt) const {
  auto it = environment_.find(crt);
  return it == environment_.end() ? nullptr : &it->second;
}

std::optional<int> IsoCard::KeyFromReference(const Bytes& reference) const {
  if (reference.size() != 1)
    return std::nullopt;
  return reference[0];
}

bool IsoCard::NamesKey(const Tlv& object, const CardKey& key) {
  return object.tag == 0x84 ||
         (object.tag == 0x83 && object.value == Bytes{static_cast<std::uint8_t>(key.id)});
}

CardResponse IsoCard::ManageSecurityEnvironment(const CommandApdu& apdu) {
  if (apdu.le)
    return Status(sw::kWrongLength);
  // P1 F3 with P2 01 returns to the empty environment, dropping each selected key and the hash. P1
  // 41 sets one template and leaves the others alone.
  if (apdu.p1 == 0xF3) {
    if (!apdu.data.empty())
      return Status(sw::kWrongLength);
    if (apdu.p2 != 0x01)
      return Status(sw::kReferenceNotFound);
    environment_.clear();
    hash_.reset();
    return Status(sw::kOk);
  }
  if (apdu.p1 != 0x41)
    return Status(sw::kWrongP1P2);
  if (apdu.p2 != kSignatureTemplate && apdu.p2 != kConfidentialityTemplate &&
      apdu.p2 != kAuthenticationTemplate)
    return Status(sw::kWrongP1P2);
  auto objects = ParseSimpleTlvs(apdu.data);
  if (!objects || objects->empty())
    return Status(sw::kWrongData);
  const Tlv* reference = FindTag(*objects, 0x84);
  if (!reference)
    return Status(sw::kWrongData);
  auto keyId = KeyFromReference(reference->value);
  CardKey* key = keyId ? image_.Key(*keyId) : nullptr;
  KeyUsage usage = apdu.p2 == kSignatureTemplate         ? KeyUsage::Sign
                   : apdu.p2 == kConfidentialityTemplate ? KeyUsage::Decipher
                                                         : KeyUsage::Authenticate;
  // An unknown key and one not meant for this template get the same answer.
  if (!key || !key->Allows(usage))
    return Status(sw::kReferenceNotFound);
  if (std::uint16_t refusal = CheckEnvironment(apdu.p2, *key, *objects))
    return Status(refusal);
  // Reached only after all checks, so a refused command keeps the earlier key. The number is
  // stored, and PSO looks the key up again when it is used.
  environment_[apdu.p2] = SelectedKey{key->id, std::move(*objects)};
  // A hash is tied to the signature key selected when it arrived, so choosing a key again calls
  // for a new PSO HASH.
  if (apdu.p2 == kSignatureTemplate)
    hash_.reset();
  return Status(sw::kOk);
}

std::uint16_t IsoCard::KeyAccess(const CardKey& key) {
  // Asked at each use of the key, so a PIN that has lost its verified state since the key was
  // selected blocks the operation.
  return PinVerified(KeyPin(key)) ? 0 : sw::kSecurityStatus;
}

CardResponse IsoCard::PerformSecurityOperation(const CommandApdu& apdu) {
  std::uint16_t operation = static_cast<std::uint16_t>(apdu.p1 << 8 | apdu.p2);
  // The card receives a finished hash of 20 bytes and only stores it. A signature key must already
  // be selected.
  if (operation == 0x9081) {
    if (apdu.le)
      return Status(sw::kWrongLength);
    if (apdu.data.size() != 20)
      return Status(sw::kWrongLength);
    if (!Selected(kSignatureTemplate))
      return Status(sw::kConditionsOfUse);
    hash_ = apdu.data;
    return Status(sw::kOk);
  }
  std::uint8_t crt = operation == 0x9E9A ? kSignatureTemplate : kConfidentialityTemplate;
  if (operation != 0x9E9A && operation != 0x8086)
    return Status(sw::kWrongP1P2);
  if (operation == 0x9E9A && !apdu.data.empty())
    return Status(sw::kWrongLength);
  if (operation == 0x8086 && apdu.data.empty())
    return Status(sw::kWrongLength);
  if (!apdu.le)
    return Status(sw::kWrongLength);
  const SelectedKey* selected = Selected(crt);
  CardKey* key = selected ? image_.Key(selected->keyId) : nullptr;
  if (!key)
    return Status(sw::kConditionsOfUse);
  // Access is checked before the hash, so without the PIN the caller learns the security status
  // first.
  if (std::uint16_t refusal = KeyAccess(*key))
    return Status(refusal);
  if (operation == 0x8086) {
    CardResponse response = Decipher(*key, apdu.data);
    if (response.sw != sw::kOk)
      return response;
    return Reply(std::move(response.data), apdu);
  }
  if (!hash_)
    return Status(sw::kConditionsOfUse);
  CardResponse response = ComputeSignature(*key, *hash_);
  if (response.sw != sw::kOk)
    return response;
  // One hash serves one signature; a computation that failed above leaves it pending.
  hash_.reset();
  return Reply(std::move(response.data), apdu);
}

} // namespace zev::sim
