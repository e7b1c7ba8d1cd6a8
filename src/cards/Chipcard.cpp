#include "cards/Chipcard.h"

#include "base/OleString.h"
#include "cards/CardData.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"
#include "xml/ContactDocument.h"

namespace zev::cards {

namespace {

// The position of an ID here is the index of its record in keys_, so both must keep the same
// length: key 142 uses keys_[2].
constexpr LONG kKeyIds[7] = {129, 134, 142, 143, 145, 150, 258};
constexpr std::uint16_t kMasterFile = 0x3F00;
constexpr std::uint16_t kCardIdFile = 0x2F02;
constexpr std::size_t kCidBytes = 12;

} // namespace

Chipcard::Chipcard(CardChannel& owner) : Owner(owner) {
  Reset();
}

Chipcard::~Chipcard() {
  Reset();
}

void Chipcard::Reset() {
  contactIndex_ = 0;
  keysLoaded_ = false;
  for (KeyRecord& key : keys_)
    key = KeyRecord{};
  contact_ = Contact{};
  for (Bstr* text : {&customerSystemStatus_, &cid_, &securityProcedureVersion_})
    text->Reset();
}

KeyRecord* Chipcard::KeyRecordFor(LONG keyId) {
  for (std::size_t i = 0; i < std::size(kKeyIds); ++i)
    if (kKeyIds[i] == keyId)
      return &keys_[i];
  return nullptr;
}

KeyRecord& Chipcard::RequireKeyRecord(LONG keyId) {
  KeyRecord* key = KeyRecordFor(keyId);
  if (!key)
    throw svCOM::Exception(E_INVALIDARG);
  return *key;
}

void Chipcard::Open() {
  Transmit(SelectFile(kMasterFile));
  Transmit(SelectFile(kCardIdFile));
  // The CID goes to the host in the card's own spelling.
  const Answer cid = Transmit(ReadBinary(0, kCidBytes));
  if (cid.Data.size() != kCidBytes)
    ThrowCardDataError();
  cid_ = Bstr(OleString(cid.Text.begin(), cid.Text.end()));
}

void Chipcard::ChooseDefaultContact() {
  // The index is stored only after the kind has returned it; if the call throws, the loaded flag
  // keeps its value.
  contactIndex_ = GetDefaultContactIndex();
  keysLoaded_ = false;
}

void Chipcard::ChooseContact(LONG contactIndex) {
  SelectContact(contactIndex);
  contactIndex_ = contactIndex;
  keysLoaded_ = false;
}

void Chipcard::LoadKeysOnce() {
  if (keysLoaded_)
    return;
  LoadKeys();
  // Set only after LoadKeys returns, so a load that throws is tried again at the next call.
  keysLoaded_ = true;
}

HRESULT Chipcard::ChangePinOnReader() {
  throw svCOM::Error(E_NOTIMPL, msg::kPinNotChangeableOnReader);
}

void Chipcard::ChangePin(BSTR, BSTR) {
  throw svCOM::Error(E_NOTIMPL, msg::kPinNotChangeable);
}

// A kind without a contact directory of its own reports 0.
LONG Chipcard::GetContactCapacity() {
  return 0;
}

void Chipcard::SelectContact(LONG) {}

void Chipcard::PrepareNewContact() {}

void Chipcard::ImportCertificate(LONG, BSTR) {}

Bstr Chipcard::ReadKeyCertificate(LONG) {
  return Bstr(OLESTR(""));
}

void Chipcard::GeneratePrivateKey(LONG) {}

void Chipcard::ActivateKey(LONG) {}

void Chipcard::SetSignatureMode(BSTR mode) {
  signatureMode_ = Bstr::CopyOf(mode);
}

Bstr Chipcard::GetRandomBytes() {
  return Bstr(OLESTR(""));
}

Bstr Chipcard::GetBankHash() {
  return Bstr(OLESTR(""));
}

void Chipcard::SetBankHash(BSTR) {}

Bstr Chipcard::GetKeyTransmitStatus() {
  return Bstr(OLESTR(""));
}

void Chipcard::SetKeyTransmitStatus(BSTR) {}

Bstr Chipcard::GetContactXml() {
  return Bstr(OLESTR(""));
}

// The default drops the value: the SecurityProcedureVersion member stays as it was.
void Chipcard::SetSecurityProcedureVersion(BSTR) {}

void Chipcard::CheckPublicKey(LONG, BSTR) {}

Bstr Chipcard::BuildContactXml(const char* typeText, const ZkaContactElements* zka) const {
  xml::ContactDocumentFields fields;
  fields.SecurityMediaID = contactIndex_;
  fields.Type = typeText;
  fields.CountryCode = contact_.CountryCode.Get();
  fields.BankCode = contact_.BankCode.Get();
  fields.UserID = contact_.UserID.Get();
  fields.CustomerID = contact_.CustomerID.Get();
  fields.BankUserID = contact_.BankUserID.Get();
  if (zka) {
    fields.HasZkaElements = true;
    fields.BankHash = zka->BankHash;
    fields.BankName = zka->BankName;
    fields.KeyTransmitStatus = zka->KeyTransmitStatus;
  }
  fields.CommunicationsService = contact_.CommunicationsService.Get();
  fields.CommunicationsAddress = contact_.CommunicationsAddress.Get();
  fields.CommunicationsAddressSuffix = contact_.CommunicationsAddressSuffix.Get();
  return xml::BuildContactDocument(fields);
}

} // namespace zev::cards
