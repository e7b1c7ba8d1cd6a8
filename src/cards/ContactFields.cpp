/*
 * Moves the contact fields between a raw card record and the texts of a Chipcard. The low four
 * bits of the service byte decide how the two suffix bytes are meant: as a binary port for TCP/IP,
 * otherwise as text. Neither direction touches the customer ID or bank user ID, which the card
 * kind handles itself. RequireOneByteTexts belongs before a write, while nothing has been sent
 * yet.
 */
#include "cards/ContactFields.h"

#include <string>

#include "base/OleString.h"
#include "cards/Chipcard.h"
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

// `record` must hold at least 94 bytes, up to the end of the suffix; there is no length to check
// here.
void ReadContactFields(const std::uint8_t* record, Chipcard& card) {
  card.CountryCode = ReadTextField(record + kCountryCodeAt, kCountryCodeWidth);
  card.BankCode = ReadTextField(record + kBankCodeAt, kBankCodeWidth);
  card.UserID = ReadTextField(record + kUserIdAt, kUserIdWidth);
  card.CommunicationsAddress = ReadTextField(record + kAddressAt, kAddressWidth);

  const LONG service = record[kServiceAt] & 0x0F;
  card.CommunicationsService =
      DecimalText(static_cast<unsigned>(record[kServiceAt] == 0 ? kServiceTcpIp : service));
  // Without a suffix in the record the field is cleared, so no earlier contact's suffix shows.
  card.CommunicationsAddressSuffix = Bstr();
  if (service == kServiceText) {
    card.CommunicationsAddressSuffix = ReadTextField(record + kSuffixAt, kSuffixWidth);
  } else if (service == kServiceTcpIp) {
    // Most significant byte first: 01 BB is port 443. 0x2020 is two ASCII blanks and 0x3030 the
    // digits "00"; like zero bytes, they count as no port.
    const unsigned port = static_cast<unsigned>(record[kSuffixAt]) << 8 | record[kSuffixAt + 1];
    if (port != 0x0000 && port != 0x2020 && port != 0x3030)
      card.CommunicationsAddressSuffix = DecimalText(port);
  }
}

// Bytes outside these fields keep what `record` already held, so a caller can pass a copy of the
// record it read.
void WriteContactFields(std::uint8_t* record, const Chipcard& card) {
  WriteTextField(record + kCountryCodeAt, kCountryCodeWidth, card.CountryCode.Get());
  WriteTextField(record + kBankCodeAt, kBankCodeWidth, card.BankCode.Get());
  WriteTextField(record + kUserIdAt, kUserIdWidth, card.UserID.Get());
  const LONG service = LeadingNumber(card.CommunicationsService.Get());
  // The number is cut to one byte and stored whole, though only its low half selects the suffix
  // form below.
  record[kServiceAt] = static_cast<std::uint8_t>(service);
  WriteTextField(record + kAddressAt, kAddressWidth, card.CommunicationsAddress.Get());
  if ((service & 0x0F) == kServiceTcpIp) {
    const LONG port = LeadingNumber(card.CommunicationsAddressSuffix.Get());
    // Port 443 is stored as 01 BB. Higher bits are cut off, so a number above 65535 must be
    // refused beforehand, as GD's StoreContact does.
    record[kSuffixAt] = static_cast<std::uint8_t>(port >> 8);
    record[kSuffixAt + 1] = static_cast<std::uint8_t>(port);
  } else {
    WriteTextField(record + kSuffixAt, kSuffixWidth, card.CommunicationsAddressSuffix.Get());
  }
}

// Also covers CustomerID and BankUserID, which are stored outside WriteContactFields. U+00E4
// passes, U+20AC is refused; an empty text has nothing to refuse.
void RequireOneByteTexts(const Chipcard& card) {
  for (const Bstr* text :
       {&card.CountryCode, &card.BankCode, &card.UserID, &card.CustomerID, &card.BankUserID,
        &card.CommunicationsService, &card.CommunicationsAddress, &card.CommunicationsAddressSuffix})
    for (OLECHAR c : text->View())
      if (c > 0xFF)
        throw svCOM::Exception(E_INVALIDARG);
}

} // namespace zev::cards
