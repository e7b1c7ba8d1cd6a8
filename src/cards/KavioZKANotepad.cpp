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

// Sent before the contact records are read and again before one is written, because a record
// command addresses a file of the application selected at that moment.
const Command kSelectNotepad = SelectAid(ZKAChipcard::kApplicationId);
// The contact records: the record numbered P1 of the file with short identifier 26.
constexpr std::uint8_t kContactRecords = 0xD4;
// Reading asks for at most records 1 to 9 and ends sooner at the first one that does not answer
// with success.
constexpr std::uint8_t kMaxCachedRecords = 9;
// An erased contact is a record of this single byte. ParseNotepadRecord finds no F0 at its start
// and leaves its texts empty, so GetDefaultContactIndex passes over it.
constexpr std::uint8_t kErasedRecord[] = {0x00};
// In memory the hash is hex text with these 14 digits in front. With the 40 digits of the hash
// that makes 54 digits, stored as a C4 object of 27 bytes.
constexpr OleStringView kBankHashPrefix = OLESTR("30303330303102");
constexpr std::size_t kBankHashDigits = 40;
// Every length of the record, and the Lc of UPDATE RECORD, is one byte.
constexpr std::size_t kMaxLength = 255;

[[noreturn]] void ThrowOverflow(int line) {
  throw svCOM::Exception(DISP_E_OVERFLOW, kZkaErrorSource, line);
}

// A one-byte tag, a one-byte length and the value.
void AppendObject(Bytes& out, std::uint8_t tag, const Bytes& value) {
  // Without this check the cast below would cut the length: 256 bytes would be announced as 00.
  // Nested templates pass through here too, so their total is held to the same limit.
  if (value.size() > kMaxLength)
    ThrowOverflow(__LINE__);
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// Texts are written in the thread's ANSI code page. A character the code page cannot carry would
// be stored as another one ('?' or a look-alike), so such a text is refused before anything is written.
void AppendText(Bytes& out, std::uint8_t tag, const Bstr& text) {
  // An empty text writes no object at all, and the reader leaves a field without an object empty.
  if (text.Empty())
    return;
  const std::string bytes = text.ToAnsi();
  if (Bstr::FromAnsi(bytes).View() != text.View())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  AppendObject(out, tag, Bytes(bytes.begin(), bytes.end()));
}

// Stores a decimal text as one byte: "01" becomes the byte 01. An empty text counts as 0, and of
// larger numbers only the low byte is kept, so 258 becomes 02.
void AppendNumberByte(Bytes& out, std::uint8_t tag, const Bstr& text) {
  AppendObject(out, tag, Bytes{static_cast<std::uint8_t>(DecimalValue(text.View()) & 0xFF)});
}

// Takes the hex digits themselves as the text, without decoding them: the byte 01 is returned as
// "01".
Bstr CharactersAsText(std::string_view hex) {
  return Bstr::FromAnsi(hex);
}

// Text bytes are read in the ANSI code page they were written in, so that "€" (0x80) comes back as
// itself and not as the invisible control U+0080.
Bstr BytesAsText(std::string_view hex) {
  const Bytes bytes = crypto::HexToBytes(hex, hex.size() / 2);
  return Bstr::FromAnsi(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

// Walks the record as hex text, so each byte takes two characters and lengths are doubled.
// Templates E1, E2 and E3 hold the objects that fill the fields. A length that runs past the text
// ends the walk, and what was decoded until then is kept. A record without F0 at its start returns
// at once with only Raw set.
NotepadRecord ZKAChipcard::ParseNotepadRecord(std::string_view t) {
  NotepadRecord record;
  record.Raw = std::string(t);
  if (!SameIgnoringCase(t.substr(0, 2), "F0"))
    return record;

  // Skips the F0 tag and its length: 4 characters with a one-byte length, 6 after 81, 8 after 82.
  // The length itself is not used; the end of the text bounds the walk.
  std::size_t p = 4;
  if (t.size() >= 4 && SameIgnoringCase(t.substr(2, 2), "81"))
    p = 6;
  else if (t.size() >= 4 && SameIgnoringCase(t.substr(2, 2), "82"))
    p = 8;

  std::size_t entry = 0;
  while (p < t.size()) {
    if (p + 4 > t.size())
      break;
    const std::string_view outer = t.substr(p, 2);
    // A 00 where a template tag should stand ends the contents, so filler behind the last template
    // is not decoded.
    if (outer == "00")
      break;
    // The end is counted in characters: a template at 4 with length 03 ends at 4 + 4 + 6 = 14.
    const std::size_t end = p + 4 + 2 * static_cast<std::size_t>(crypto::HexToInt(t.substr(p + 2, 2), 2));
    if (end > t.size())
      break;

    for (std::size_t q = p + 4; q < end;) {
      if (q + 4 > t.size())
        break;
      const std::string_view inner = t.substr(q, 2);
      const std::size_t valueSize = 2 * static_cast<std::size_t>(crypto::HexToInt(t.substr(q + 2, 2), 2));
      if (q + 4 + valueSize > t.size())
        break;
      const std::string_view value = t.substr(q + 4, valueSize);
      q += 4 + valueSize;

      if (SameIgnoringCase(outer, "E1")) {
        if (SameIgnoringCase(inner, "C1"))
          record.BankName = BytesAsText(value);
        else if (SameIgnoringCase(inner, "C2"))
          record.CountryCode = BytesAsText(value);
        else if (SameIgnoringCase(inner, "C3"))
          record.BankCode = BytesAsText(value);
        else if (SameIgnoringCase(inner, "C4"))
          record.BankHash = CharactersAsText(value);
        else if (SameIgnoringCase(inner, "C5"))
          record.KeyTransmitStatus = CharactersAsText(value);
      } else if (SameIgnoringCase(outer, "E2")) {
        // A C6 opens a communication entry. Once the first entry has a service, the next C6 moves
        // on to the second, and the C7 and C8 after it go there as well. Further ones overwrite
        // the second entry, so the index stays within the array.
        if (SameIgnoringCase(inner, "C6")) {
          if (!record.Communication[0].Service.Empty())
            entry = 1;
          std::string_view service = value;
          // The byte 02 arrives as "02" and is kept as "2"; "00" becomes "0".
          if (!service.empty() && service.front() == '0')
            service.remove_prefix(1);
          record.Communication[entry].Service = CharactersAsText(service);
        } else if (SameIgnoringCase(inner, "C7")) {
          record.Communication[entry].Address = BytesAsText(value);
        } else if (SameIgnoringCase(inner, "C8")) {
          // C8 is the address suffix inside E2 but the user ID inside E3, which is why the outer
          // tag is tested first.
          record.Communication[entry].Suffix = BytesAsText(value);
        }
      } else if (SameIgnoringCase(outer, "E3")) {
        if (SameIgnoringCase(inner, "C8"))
          record.UserID = BytesAsText(value);
        else if (SameIgnoringCase(inner, "C9"))
          record.CustomerID = BytesAsText(value);
        else if (SameIgnoringCase(inner, "CA"))
          record.KeyNumbersAndVersions = BytesAsText(value);
      }
    }
    // Continues at the end the template announced, wherever the inner loop stopped.
    p = end;
  }

  // A record that carries only a customer ID gives it as the user ID and leaves the customer ID
  // empty.
  if (record.UserID.Empty() && !record.CustomerID.Empty()) {
    record.UserID = std::move(record.CustomerID);
    record.CustomerID.Reset();
  }
  if (record.KeyTransmitStatus.Empty())
    record.KeyTransmitStatus = Bstr(OLESTR("01"));
  return record;
}

// A filled cache is reused without card traffic. StoreContact empties it, so the next call reads
// the card again.
void ZKAChipcard::ReadNotepad() {
  if (!NotepadCache.empty())
    return;
  Transmit(kSelectNotepad);
  for (std::uint8_t n = 1; n <= kMaxCachedRecords; ++n) {
    // The status word is judged here, so a record that does not exist ends the loop instead of the
    // whole operation.
    const Answer answer = Exchange(ReadRecord(n, kContactRecords));
    if (!StatusWords().Succeeded(answer.StatusWord))
      break;
    NotepadCache.push_back(ParseNotepadRecord(crypto::BytesToHex(answer.Data)));
  }
  NotepadRecordsRead = NotepadCache.size();
}

// With three records read, 1 to 3 pass. The lower bound is needed because 0 would satisfy the
// second comparison.
bool ZKAChipcard::ContactWasRead() const {
  return ContactIndex() >= 1 && static_cast<std::size_t>(ContactIndex()) <= NotepadRecordsRead;
}

// Copies the cached record into the fields of the current contact. An index outside the cache
// changes nothing, so the fields keep their earlier values.
void ZKAChipcard::ApplyContact() {
  if (ContactIndex() < 1 || static_cast<std::size_t>(ContactIndex()) > NotepadCache.size())
    return;
  const NotepadRecord& record = NotepadCache[static_cast<std::size_t>(ContactIndex()) - 1];
  ContactErased = false;
  BankCode = record.BankCode;
  CountryCode = record.CountryCode;
  BankHash = record.BankHash;
  BankName = record.BankName;
  KeyTransmitStatus = record.KeyTransmitStatus;
  UserID = record.UserID;
  CustomerID = record.CustomerID;
  KeyNumbersAndVersions = record.KeyNumbersAndVersions;
  CommunicationsService = record.Communication[0].Service;
  CommunicationsAddress = record.Communication[0].Address;
  CommunicationsAddressSuffix = record.Communication[0].Suffix;
  BankUserID = record.UserID;
  // The keys are read only while KeyDataRead is false; erasing a contact clears that flag and so
  // has them read again.
  if (!KeyDataRead)
    ReadCardKeys();
}

// Erased records count too, since each record that answered has a place in the cache.
LONG ZKAChipcard::GetContactCapacity() {
  ReadNotepad();
  return static_cast<LONG>(NotepadCache.size());
}

void ZKAChipcard::SelectContact(LONG contactIndex) {
  ReadNotepad();
  SetContactIndex(contactIndex);
  ApplyContact();
}

// Picks the first contact with a bank code. If none has one, the result is one past the last
// record, for example 4 with three records, and ApplyContact then leaves the fields alone.
LONG ZKAChipcard::GetDefaultContactIndex() {
  ReadNotepad();
  LONG index = 1;
  while (static_cast<std::size_t>(index) <= NotepadCache.size() &&
         NotepadCache[static_cast<std::size_t>(index) - 1].BankCode.Empty())
    ++index;
  SetContactIndex(index);
  ApplyContact();
  return index;
}

std::string ZKAChipcard::BuildNotepadRecord() const {
  return crypto::BytesToHex(NotepadRecordBytes());
}

// Encodes the current contact as nested objects. With neither user ID nor bank code it gives the
// erased record, so storing such a contact has the same effect on the card as erasing it.
Bytes ZKAChipcard::NotepadRecordBytes() const {
  if (UserID.Empty() && BankCode.Empty())
    return Bytes(std::begin(kErasedRecord), std::end(kErasedRecord));

  Bytes record{0xF0, 0x81, 0x00};
  AppendObject(record, 0xE0, Bytes{'0', '0', '1'});

  Bytes bank;
  AppendText(bank, 0xC1, BankName);
  AppendText(bank, 0xC2, CountryCode);
  AppendText(bank, 0xC3, BankCode);
  if (!BankHash.Empty()) {
    const OleStringView hash = BankHash.View();
    AppendObject(bank, 0xC4, crypto::HexToBytes(hash, hash.size() / 2));
  }
  if (!KeyTransmitStatus.Empty())
    AppendNumberByte(bank, 0xC5, KeyTransmitStatus);
  if (!bank.empty())
    AppendObject(record, 0xE1, bank);

  // An address without a service still gets a C6 object, with the value 0.
  if (!CommunicationsService.Empty() || !CommunicationsAddress.Empty()) {
    Bytes communication;
    AppendNumberByte(communication, 0xC6, CommunicationsService);
    AppendText(communication, 0xC7, CommunicationsAddress);
    AppendObject(record, 0xE2, communication);
  }

  Bytes user;
  AppendText(user, 0xC8, UserID);
  AppendText(user, 0xC9, CustomerID);
  AppendText(user, 0xCA, KeyNumbersAndVersions);
  if (!user.empty())
    AppendObject(record, 0xE3, user);

  if (record.size() > kMaxLength)
    ThrowOverflow(__LINE__);
  // Fills in the length left as 00 at the start. It does not count the three header bytes: a
  // record of 120 bytes gets 117.
  record[2] = static_cast<std::uint8_t>(record.size() - 3);
  return record;
}

void ZKAChipcard::StoreContact(bool erase) {
  // P1 of UPDATE RECORD: 00 would address whichever record was read last, FF is reserved.
  if (ContactIndex() < 1 || ContactIndex() > 254)
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  // A record never read may hold another program's contact; it is not the module's to overwrite.
  if (!ContactWasRead())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  // Built before any command is sent, so a text that cannot be encoded or is too long leaves the
  // card and the cache as they were.
  const Bytes record =
      erase ? Bytes(std::begin(kErasedRecord), std::end(kErasedRecord)) : NotepadRecordBytes();
  Transmit(kSelectNotepad);
  if (erase) {
    SecurityProcedureVersion.Reset();
    KeyDataRead = false;
  }
  // Emptied before the write, so that after a failure too the next reading shows what the card
  // really holds. NotepadRecordsRead stays, which lets a further write pass ContactWasRead.
  NotepadCache.clear();
  Transmit(UpdateRecord(static_cast<std::uint8_t>(ContactIndex()), kContactRecords, record));
  ContactErased = erase;
}

// Clears what belonged to the previous contact, then reads the keys whatever KeyDataRead says.
void ZKAChipcard::PrepareNewContact() {
  if (!ContactWasRead())
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  // The host makes a new contact here, also in place of an erased one.
  ContactErased = false;
  KeyNumbersAndVersions.Reset();
  SecurityProcedureVersion.Reset();
  KeyTransmitStatus = Bstr(OLESTR("01"));
  ReadCardKeys();
}

// Returns the 40 digits behind the prefix, or nothing when the stored value does not begin with
// it.
Bstr ZKAChipcard::GetBankHash() {
  const OleStringView stored = BankHash.View();
  if (stored.substr(0, kBankHashPrefix.size()) != kBankHashPrefix)
    return {};
  return Bstr(stored.substr(kBankHashPrefix.size(), kBankHashDigits));
}

void ZKAChipcard::SetBankHash(BSTR hash) {
  const Bstr text = Bstr::CopyOf(hash);
  // The digits go into the record as bytes; anything else would be stored as something else.
  if (text.Length() == kBankHashDigits && !IsHexText(text.View()))
    throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
  // A text of any length but 40, the empty one included, leaves this empty, and the record is then
  // written without a hash object.
  Bstr stored;
  if (text.Length() == kBankHashDigits)
    stored = Bstr(OleString(kBankHashPrefix) + OleString(text.View()));
  // A hash the card refuses is not kept, so it cannot ride along with the next write.
  Bstr previous = std::exchange(BankHash, std::move(stored));
  try {
    StoreContact(false);
  } catch (...) {
    BankHash = std::move(previous);
    throw;
  }
}

Bstr ZKAChipcard::GetKeyTransmitStatus() {
  return KeyTransmitStatus;
}

void ZKAChipcard::SetKeyTransmitStatus(BSTR status) {
  // Changes only the value in memory; it reaches the card with the next StoreContact.
  KeyTransmitStatus = Bstr::CopyOf(status);
}

Bstr ZKAChipcard::GetContactXml() {
  const ZkaContactElements zka{BankHash.Get(), BankName.Get(), KeyTransmitStatus.Get()};
  return BuildContactXml("ZKA", &zka);
}

} // namespace zev::cards
