/*
 * Checks personalisation options and turns them into the byte layouts that card files hold. Bad
 * options surface as std::invalid_argument before any bytes are returned, so callers can use a
 * result without checking it again. The serial number is built in steps: IssuerCode feeds
 * SerialNumber, whose digits SerialNumberFile then packs.
 */
#include "sim/Personalisation.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace zev::sim {

namespace {

void CheckLength(const std::string& value, std::size_t width, const char* field) {
  if (value.size() > width)
    throw std::invalid_argument(std::string(field) + " longer than " + std::to_string(width) + " characters");
}

} // namespace

Bytes ProcessorCardAtr() {
  return FromHex("3BB794008131FE6553504B32339000D1");
}

Bytes ZkaCardAtr() {
  return FromHex("3BFF1800FF8131FE4565630D0C760156000D929415000730");
}

std::string RandomDigits(std::size_t count) {
  std::string digits;
  while (digits.size() < count) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1)
      throw std::runtime_error("no random bytes");
    // 250 is the largest multiple of 10 that fits in a byte. Drawing again for 250 to 255 leaves
    // 25 byte values for each digit, so none is favoured; 137 gives 7.
    if (byte < 250)
      digits += static_cast<char>('0' + byte % 10);
  }
  return digits;
}

std::string IssuerCode(const NewCardOptions& options) {
  if (options.issuerCode.empty())
    return "12345";
  if (options.issuerCode.size() != 5 || !AllDigits(options.issuerCode))
    throw std::invalid_argument("the issuer code must have 5 digits");
  return options.issuerCode;
}

std::string SerialNumber(const std::string& issuer) {
  // 3 + 5 + 10 = 18 digits, and the check digit computed over them makes 19. The issuer must
  // already have its 5 digits.
  std::string digits = "672" + issuer + RandomDigits(10);
  return digits + LuhnCheckDigit(digits);
}

Bytes SerialNumberFile(const std::string& serial) {
  // The length byte is fixed at ten, so the serial must pack into exactly ten bytes at two digits
  // each.
  Bytes file{0x5A, 0x0A};
  Bytes bcd = PackBcd(serial);
  file.insert(file.end(), bcd.begin(), bcd.end());
  return file;
}

std::unique_ptr<CardFile> CardVersionFile(std::uint8_t publisher, std::uint8_t version) {
  return CardFile::Transparent(0x2F05, std::nullopt, "card version", {publisher, 0x00, version, 0x00},
                               AccessRule::Always(), AccessRule::Never());
}

void CheckPinOption(const std::string& pin, std::size_t minDigits, std::size_t maxDigits) {
  if (pin.size() < minDigits || pin.size() > maxDigits || !AllDigits(pin))
    throw std::invalid_argument("the PIN must have " + std::to_string(minDigits) + " to " +
                                std::to_string(maxDigits) + " digits");
}

void RejectOption(bool isSet, const char* option, const char* kind) {
  if (isSet)
    throw std::invalid_argument(std::string(option) + " does not apply to a card of kind " + kind);
}

Bytes HbciContactFields(const NewContact& contact) {
  CheckLength(contact.countryCode, 3, "country code");
  CheckLength(contact.bankCode, 30, "bank code");
  CheckLength(contact.userId, 30, "user ID");
  CheckLength(contact.commAddress, 28, "communications address");
  if (contact.commService < 0 || contact.commService > 15)
    throw std::invalid_argument("communications service outside 0..15");
  Bytes record;
  Put(record, 0, TextField(contact.countryCode, 3));
  Put(record, 3, TextField(contact.bankCode, 30));
  Put(record, 33, TextField(contact.userId, 30));
  // This byte lands at offset 63 only because the fields before it fill 3 + 30 + 30 bytes.
  record.push_back(static_cast<std::uint8_t>(contact.commService));
  Put(record, 64, TextField(contact.commAddress, 28));
  if ((contact.commService & 0x0F) == 2) {
    unsigned long port = 0;
    if (!contact.addressSuffix.empty()) {
      // Digits and length are tested before std::stoul runs, so it can neither fail to parse nor
      // overflow; 99999 gets through to the range check and is refused there. An empty suffix
      // leaves port 0.
      if (!AllDigits(contact.addressSuffix) || contact.addressSuffix.size() > 5 ||
          (port = std::stoul(contact.addressSuffix)) > 0xFFFF)
        throw std::invalid_argument("the TCP port must be a number up to 65535");
    }
    // High byte first: port 3000 is stored as 0B B8.
    Put(record, 92, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  } else {
    CheckLength(contact.addressSuffix, 2, "address suffix");
    Put(record, 92, TextField(contact.addressSuffix, 2));
  }
  Put(record, 94, TextField(contact.userId, 30));
  return record;
}

} // namespace zev::sim
