// The NOTEPAD half of ZKAChipcard: contact records read, decoded, selected, built and written.
#include <utility>

#include <windows.h>

#include "KavioZKAChipcard.h"
#include "KavioZKAText.h"
#include "TextFields.h"
#include "base/OleString.h"
#include "cards/CardData.h"
#include "errors/svCOM.h"

namespace zev::cards {

using crypto::Bytes;
using namespace zka;

namespace {

const Command kSelectNotepad = SelectAid(ZKAChipcard::kApplicationId);
// The contact records: the record numbered P1 of the file with short identifier 26.
constexpr std::uint8_t kContactRecords = 0xD4;
constexpr std::uint8_t kMaxCachedRecords = 9;
constexpr std::uint8_t kErasedRecord[] = {0x00};
constexpr OleStringView kBankHashPrefix = OLESTR("30303330303102");
constexpr std::size_t kBankHashDigits = 40;

} // namespace

void ZKAChipcard::ReadNotepad() {
  if (!notepadCache_.empty())
    return;
  Transmit(kSelectNotepad);
  for (std::uint8_t n = 1; n <= kMaxCachedRecords; ++n) {
    const Answer answer = Exchange(ReadRecord(n, kContactRecords));
    if (!StatusWords().Succeeded(answer.StatusWord))
      break;
    notepadCache_.push_back(ParseNotepadRecord(answer.Data));
  }
  notepadRecordsRead_ = notepadCache_.size();
}

bool ZKAChipcard::ContactWasRead() const {
  return ContactIndex() >= 1 && static_cast<std::size_t>(ContactIndex()) <= notepadRecordsRead_;
}

void ZKAChipcard::ApplyContact() {
  if (ContactIndex() < 1 || static_cast<std::size_t>(ContactIndex()) > notepadCache_.size())
    return;
  const NotepadRecord& record = notepadCache_[static_cast<std::size_t>(ContactIndex()) - 1];
  contactErased_ = false;
  contact_.BankCode = record.BankCode;
  contact_.CountryCode = record.CountryCode;
  bankHash_ = record.BankHash;
  bankName_ = record.BankName;
  keyTransmitStatus_ = record.KeyTransmitStatus;
  contact_.UserID = record.UserID;
  contact_.CustomerID = record.CustomerID;
  keyNumbersAndVersions_ = record.KeyNumbersAndVersions;
  contact_.CommunicationsService = record.Communication[0].Service;
  contact_.CommunicationsAddress = record.Communication[0].Address;
  contact_.CommunicationsAddressSuffix = record.Communication[0].Suffix;
  contact_.BankUserID = record.UserID;
  if (!keyDataRead_)
    ReadCardKeys();
}

LONG ZKAChipcard::GetContactCapacity() {
  ReadNotepad();
  return static_cast<LONG>(notepadCache_.size());
}

void ZKAChipcard::SelectContact(LONG contactIndex) {
  ReadNotepad();
  SetContactIndex(contactIndex);
  ApplyContact();
}

LONG ZKAChipcard::GetDefaultContactIndex() {
  ReadNotepad();
  LONG index = 1;
  while (static_cast<std::size_t>(index) <= notepadCache_.size() &&
         notepadCache_[static_cast<std::size_t>(index) - 1].BankCode.Empty())
    ++index;
  SetContactIndex(index);
  ApplyContact();
  return index;
}

NotepadRecord ZKAChipcard::NotepadRecordFor(const Contact& contact) const {
  NotepadRecord record;
  record.BankName = bankName_;
  record.CountryCode = contact.CountryCode;
  record.BankCode = contact.BankCode;
  record.BankHash = bankHash_;
  record.KeyTransmitStatus = keyTransmitStatus_;
  record.Communication[0].Service = contact.CommunicationsService;
  record.Communication[0].Address = contact.CommunicationsAddress;
  record.UserID = contact.UserID;
  record.CustomerID = contact.CustomerID;
  record.KeyNumbersAndVersions = keyNumbersAndVersions_;
  return record;
}

void ZKAChipcard::StoreContact(const Contact& contact) {
  RequireWritableRecord();
  WriteNotepadRecord(BuildNotepadRecord(NotepadRecordFor(contact)), false);
  contact_ = contact;
}

void ZKAChipcard::EraseContact() {
  RequireWritableRecord();
  WriteNotepadRecord(Bytes(std::begin(kErasedRecord), std::end(kErasedRecord)), true);
}

void ZKAChipcard::RequireWritableRecord() const {
  // P1 of UPDATE RECORD: 00 would address whichever record was read last, FF is reserved.
  if (ContactIndex() < 1 || ContactIndex() > 254)
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  // A record never read may hold another program's contact; it is not the module's to overwrite.
  if (!ContactWasRead())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
}

void ZKAChipcard::WriteNotepadRecord(const Bytes& record, bool erase) {
  Transmit(kSelectNotepad);
  if (erase) {
    securityProcedureVersion_.Reset();
    keyDataRead_ = false;
  }
  notepadCache_.clear();
  Transmit(UpdateRecord(static_cast<std::uint8_t>(ContactIndex()), kContactRecords, record));
  contactErased_ = erase;
}

void ZKAChipcard::PrepareNewContact() {
  if (!ContactWasRead())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  // The host makes a new contact here, also in place of an erased one.
  contactErased_ = false;
  keyNumbersAndVersions_.Reset();
  securityProcedureVersion_.Reset();
  keyTransmitStatus_ = Bstr(OLESTR("01"));
  ReadCardKeys();
}

Bstr ZKAChipcard::GetBankHash() {
  const OleStringView stored = bankHash_.View();
  if (stored.substr(0, kBankHashPrefix.size()) != kBankHashPrefix)
    return {};
  return Bstr(stored.substr(kBankHashPrefix.size(), kBankHashDigits));
}

void ZKAChipcard::SetBankHash(BSTR hash) {
  const Bstr text = Bstr::CopyOf(hash);
  // The digits go into the record as bytes; anything else would be stored as something else.
  if (text.Length() == kBankHashDigits && !IsHexText(text.View()))
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  Bstr stored;
  if (text.Length() == kBankHashDigits)
    stored = Bstr(OleString(kBankHashPrefix) + OleString(text.View()));
  // A hash the card refuses is not kept, so it cannot ride along with the next write.
  Bstr previous = std::exchange(bankHash_, std::move(stored));
  try {
    StoreContact(contact_);
  } catch (...) {
    bankHash_ = std::move(previous);
    throw;
  }
}

Bstr ZKAChipcard::GetKeyTransmitStatus() {
  return keyTransmitStatus_;
}

void ZKAChipcard::SetKeyTransmitStatus(BSTR status) {
  keyTransmitStatus_ = Bstr::CopyOf(status);
}

Bstr ZKAChipcard::GetContactXml() {
  const ZkaContactElements zka{bankHash_.Get(), bankName_.Get(), keyTransmitStatus_.Get()};
  return BuildContactXml("ZKA", &zka);
}

} // namespace zev::cards
