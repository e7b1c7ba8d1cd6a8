// Building blocks the card kinds share when they personalise a new card image.
#pragma once

#include <string>

#include "sim/CardBytes.h"
#include "sim/CardFile.h"

namespace zev::sim {

// The ATR of the Orlanet and GD cards, and that of the ZKA card.
Bytes ProcessorCardAtr();
Bytes ZkaCardAtr();

std::string RandomDigits(std::size_t count);
// The issuer digits of the options, checked; "12345" when none are given.
std::string IssuerCode(const NewCardOptions& options);
// 19 digits: industry prefix 672, the issuer, a 10-digit card number and a Luhn check digit.
std::string SerialNumber(const std::string& issuer);
// The content of EF 2F02: the serial number as TLV 5A 0A followed by ten BCD bytes.
Bytes SerialNumberFile(const std::string& serial);

// EF 2F05 of the GD and Orlanet cards: the publisher, which names the card's banking application
// to the clients (44 the GD one, 47 the Orlanet one), the card's version as a 16-bit number and
// whether a blocked PIN is to be unblocked with a PUK (00: no).
std::unique_ptr<CardFile> CardVersionFile(std::uint8_t publisher, std::uint8_t version);

// Throws std::invalid_argument unless pin has minDigits to maxDigits digits.
void CheckPinOption(const std::string& pin, std::size_t minDigits, std::size_t maxDigits);
// Throws std::invalid_argument when an option is set that the kind has no use for.
void RejectOption(bool isSet, const char* option, const char* kind);

// The first 124 bytes of an Orlanet or GD contact record: country code, bank code, user ID,
// communications service, address and suffix, bank user ID. Throws std::invalid_argument for a
// field longer than the record holds.
Bytes HbciContactFields(const NewContact& contact);

} // namespace zev::sim
