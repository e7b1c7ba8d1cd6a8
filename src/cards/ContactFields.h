// The contact record fields that GD and Orlanet cards lay out alike, from the country code at byte 0
// to the bank user ID that ends at byte 124.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zev::cards {

struct Contact;

namespace contact {
constexpr std::size_t kCountryCodeAt = 0, kCountryCodeWidth = 3;
constexpr std::size_t kBankCodeAt = 3, kBankCodeWidth = 30;
constexpr std::size_t kUserIdAt = 33, kUserIdWidth = 30;
constexpr std::size_t kServiceAt = 63;
constexpr std::size_t kAddressAt = 64, kAddressWidth = 28;
constexpr std::size_t kSuffixAt = 92, kSuffixWidth = 2;
constexpr std::size_t kBankUserIdAt = 94, kBankUserIdWidth = 30;
} // namespace contact

// Country code, bank code, user ID, service, address and suffix of the record. A service byte of 0
// reads as TCP/IP; a service without a suffix clears it.
void ReadContactFields(const std::uint8_t* record, Contact& contact);
// The same fields into the record; the caller has checked that they fit.
void WriteContactFields(std::uint8_t* record, const Contact& contact);
// The eight contact texts keep one byte per character (U+0000..U+00FF); any other character would
// be stored as another one, so it is refused with E_INVALIDARG.
void RequireOneByteTexts(const Contact& contact);

} // namespace zev::cards
