#include "cards/ContactFields.h"

#include <string>

#include "base/OleString.h"
#include "cards/Contact.h"
#include "cards/TextFields.h"
#include "errors/svCOM.h"

namespace zev::cards {

using namespace contact;

namespace {

constexpr LONG kServiceText = 1;
constexpr LONG kServiceTcpIp = 2;

Bstr DecimalText(unsigned value) {
  const std::string digits = std::to_string(value);
  return Bstr(OleString(digits.begin(), digits.end()));
}

} // namespace

void ReadContactFields(const std::uint8_t* record, Contact& contact) {
  contact.CountryCode = ReadTextField(record + kCountryCodeAt, kCountryCodeWidth);
  contact.BankCode = ReadTextField(record + kBankCodeAt, kBankCodeWidth);
  contact.UserID = ReadTextField(record + kUserIdAt, kUserIdWidth);
  contact.CommunicationsAddress = ReadTextField(record + kAddressAt, kAddressWidth);

  const LONG service = record[kServiceAt] & 0x0F;
  contact.CommunicationsService =
      DecimalText(static_cast<unsigned>(record[kServiceAt] == 0 ? kServiceTcpIp : service));
  // Without a suffix in the record the field is cleared, so no earlier contact's suffix shows.
  contact.CommunicationsAddressSuffix = Bstr();
  if (service == kServiceText) {
    contact.CommunicationsAddressSuffix = ReadTextField(record + kSuffixAt, kSuffixWidth);
  } else if (service == kServiceTcpIp) {
    const unsigned port = static_cast<unsigned>(record[kSuffixAt]) << 8 | record[kSuffixAt + 1];
    if (port != 0x0000 && port != 0x2020 && port != 0x3030)
      contact.CommunicationsAddressSuffix = DecimalText(port);
  }
}

void WriteContactFields(std::uint8_t* record, const Contact& contact) {
  WriteTextField(record + kCountryCodeAt, kCountryCodeWidth, contact.CountryCode.Get());
  WriteTextField(record + kBankCodeAt, kBankCodeWidth, contact.BankCode.Get());
  WriteTextField(record + kUserIdAt, kUserIdWidth, contact.UserID.Get());
  const LONG service = LeadingNumber(contact.CommunicationsService.Get());
  record[kServiceAt] = static_cast<std::uint8_t>(service);
  WriteTextField(record + kAddressAt, kAddressWidth, contact.CommunicationsAddress.Get());
  if ((service & 0x0F) == kServiceTcpIp) {
    const LONG port = LeadingNumber(contact.CommunicationsAddressSuffix.Get());
    record[kSuffixAt] = static_cast<std::uint8_t>(port >> 8);
    record[kSuffixAt + 1] = static_cast<std::uint8_t>(port);
  } else {
    WriteTextField(record + kSuffixAt, kSuffixWidth, contact.CommunicationsAddressSuffix.Get());
  }
}

void RequireOneByteTexts(const Contact& contact) {
  for (const Bstr* text :
       {&contact.CountryCode, &contact.BankCode, &contact.UserID, &contact.CustomerID, &contact.BankUserID,
        &contact.CommunicationsService, &contact.CommunicationsAddress, &contact.CommunicationsAddressSuffix})
    for (OLECHAR c : text->View())
      if (c > 0xFF)
        throw svCOM::Exception(E_INVALIDARG);
}

} // namespace zev::cards
