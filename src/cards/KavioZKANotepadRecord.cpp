#include <algorithm>
#include <string>
#include <utility>

#include "KavioZKAChipcard.h"
#include "KavioZKANotepad.h"
#include "KavioZKAText.h"
#include "cards/SimpleTlv.h"
#include "errors/svCOM.h"

namespace zev::cards {

using crypto::Bytes;

namespace {

constexpr std::uint8_t kRecordTag = 0xF0;
constexpr std::uint8_t kVersionTag = 0xE0;
constexpr std::uint8_t kVersion[] = {'0', '0', '1'};
constexpr std::uint8_t kErasedRecord[] = {0x00};
constexpr std::size_t kMaxLength = 255;

enum class Encoding {
  Text,        // bytes in the thread's ANSI code page
  HexDigits,   // bytes kept as their hexadecimal digits
  StatusByte,  // one byte written from a decimal text, read as its two hexadecimal digits
  ServiceByte, // as StatusByte, read without a leading '0'; written whenever its template is
  ReadOnly,    // a text read as Text and never written
};

// Each field once: parsing and building both walk this table, in the card's order.
struct NotepadField {
  std::uint8_t Outer;
  std::uint8_t Inner;
  Bstr NotepadRecord::*Field;                     // a field of the record, or
  Bstr NotepadCommunication::*CommunicationField; // one of a communication template
  Encoding Form;
};

constexpr NotepadField kFields[] = {
    {0xE1, 0xC1, &NotepadRecord::BankName, nullptr, Encoding::Text},
    {0xE1, 0xC2, &NotepadRecord::CountryCode, nullptr, Encoding::Text},
    {0xE1, 0xC3, &NotepadRecord::BankCode, nullptr, Encoding::Text},
    {0xE1, 0xC4, &NotepadRecord::BankHash, nullptr, Encoding::HexDigits},
    {0xE1, 0xC5, &NotepadRecord::KeyTransmitStatus, nullptr, Encoding::StatusByte},
    {0xE2, 0xC6, nullptr, &NotepadCommunication::Service, Encoding::ServiceByte},
    {0xE2, 0xC7, nullptr, &NotepadCommunication::Address, Encoding::Text},
    {0xE2, 0xC8, nullptr, &NotepadCommunication::Suffix, Encoding::ReadOnly},
    {0xE3, 0xC8, &NotepadRecord::UserID, nullptr, Encoding::Text},
    {0xE3, 0xC9, &NotepadRecord::CustomerID, nullptr, Encoding::Text},
    {0xE3, 0xCA, &NotepadRecord::KeyNumbersAndVersions, nullptr, Encoding::Text},
};
constexpr std::uint8_t kTemplates[] = {0xE1, 0xE2, 0xE3};

const Bstr& FieldOf(const NotepadRecord& record, const NotepadField& field) {
  return field.Field ? record.*field.Field : record.Communication[0].*field.CommunicationField;
}

// Text bytes are read in the ANSI code page they were written in, so that "€" (0x80) comes back as
// itself and not as the invisible control U+0080.
Bstr Decode(std::span<const std::uint8_t> value, Encoding encoding) {
  if (encoding == Encoding::Text || encoding == Encoding::ReadOnly)
    return Bstr::FromAnsi(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  std::string digits = crypto::BytesToHex(value.data(), value.size());
  if (encoding == Encoding::ServiceByte && !digits.empty() && digits.front() == '0')
    digits.erase(0, 1);
  return Bstr::FromAnsi(digits);
}

// A character the code page cannot carry would be stored as another one ('?' or a look-alike), so
// such a text is refused before anything is written.
Bytes Encode(const Bstr& text, Encoding encoding) {
  switch (encoding) {
  case Encoding::HexDigits:
    return crypto::HexToBytes(text.View(), text.Length() / 2);
  case Encoding::StatusByte:
  case Encoding::ServiceByte:
    return Bytes{static_cast<std::uint8_t>(zka::DecimalValue(text.View()) & 0xFF)};
  default: {
    const std::string bytes = text.ToAnsi();
    if (Bstr::FromAnsi(bytes).View() != text.View())
      throw svCOM::Exception(E_INVALIDARG, kZkaErrorSource, __LINE__);
    return Bytes(bytes.begin(), bytes.end());
  }
  }
}

// Where the templates begin: after F0 and its length in one of three forms.
std::size_t TemplatesStart(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[1] == 0x81)
    return 3;
  if (bytes.size() >= 2 && bytes[1] == 0x82)
    return 4;
  return 2;
}

void ParseTemplate(const TlvObject& outer, NotepadRecord& record, std::size_t& communication) {
  TlvReader reader(outer.Value);
  while (const std::optional<TlvObject> inner = reader.Next()) {
    for (const NotepadField& field : kFields) {
      if (field.Outer != outer.Tag || field.Inner != inner->Tag)
        continue;
      // A second service starts the second communication template.
      if (field.Form == Encoding::ServiceByte && !record.Communication[0].Service.Empty())
        communication = 1;
      Bstr& target =
          field.Field ? record.*field.Field : record.Communication[communication].*field.CommunicationField;
      target = Decode(inner->Value, field.Form);
    }
  }
}

} // namespace

NotepadRecord ParseNotepadRecord(std::span<const std::uint8_t> bytes) {
  NotepadRecord record;
  record.Raw.assign(bytes.begin(), bytes.end());
  if (bytes.empty() || bytes[0] != kRecordTag)
    return record;
  const std::size_t start = TemplatesStart(bytes);
  std::size_t communication = 0;
  TlvReader reader(bytes.subspan(std::min(start, bytes.size())));
  while (const std::optional<TlvObject> outer = reader.Next()) {
    if (outer->Tag == 0x00)
      break;
    ParseTemplate(*outer, record, communication);
  }
  if (record.UserID.Empty() && !record.CustomerID.Empty()) {
    record.UserID = std::move(record.CustomerID);
    record.CustomerID.Reset();
  }
  if (record.KeyTransmitStatus.Empty())
    record.KeyTransmitStatus = Bstr(OLESTR("01"));
  return record;
}

Bytes BuildNotepadRecord(const NotepadRecord& record) {
  if (record.UserID.Empty() && record.BankCode.Empty())
    return Bytes(std::begin(kErasedRecord), std::end(kErasedRecord));
  Bytes out{kRecordTag, 0x81, 0x00};
  AppendTlv(out, kVersionTag, kVersion, kZkaErrorSource, __LINE__);
  for (std::uint8_t outer : kTemplates) {
    // A template is written when one of its written fields has a value.
    bool used = false;
    for (const NotepadField& field : kFields)
      used |= field.Outer == outer && field.Form != Encoding::ReadOnly && !FieldOf(record, field).Empty();
    if (!used)
      continue;
    Bytes inner;
    for (const NotepadField& field : kFields) {
      const Bstr& value = FieldOf(record, field);
      if (field.Outer == outer && field.Form != Encoding::ReadOnly &&
          (field.Form == Encoding::ServiceByte || !value.Empty()))
        AppendTlv(inner, field.Inner, Encode(value, field.Form), kZkaErrorSource, __LINE__);
    }
    AppendTlv(out, outer, inner, kZkaErrorSource, __LINE__);
  }
  if (out.size() > kMaxLength)
    throw svCOM::Exception(DISP_E_OVERFLOW, kZkaErrorSource, __LINE__);
  out[2] = static_cast<std::uint8_t>(out.size() - 3);
  return out;
}

} // namespace zev::cards
