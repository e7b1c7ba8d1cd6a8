// A virtual card kind that only the tests know, added the way any kind is: this card class plus
// its row (kTestCardKind), handed to the simulator's functions beside the built-in kinds. It gives
// host-side tests a fourth kind to detect and drive:
//   master file 3F00 with EF 2F02, the card ID (TLV 5A 0A, ten BCD digits: 12 bytes, READ BINARY
//     00B000000C), readable always;
//   application DF 5445 with AID D2 76 00 00 99 54 45 53 54, which holds the PIN: reference 81,
//     the digits in ASCII (VERIFY 00 20 00 81 Lc digits), three tries;
//   COUNT (80 10 00 00 04): with the PIN verified, raises the card's counter, kept in its image,
//     and answers the new value in four bytes, high byte first.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "sim/IsoCard.h"
#include "sim/Personalisation.h"

namespace zev::test {

class TestKindCard : public sim::IsoCard {
public:
  using IsoCard::IsoCard;

  static constexpr std::uint8_t kApplicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x99, 0x54, 0x45, 0x53, 0x54};
  static constexpr std::uint16_t kApplicationFid = 0x5445;
  static constexpr std::uint8_t kPinReference = 0x81;
  static constexpr std::uint8_t kCountClass = 0x80;
  static constexpr std::uint8_t kCountInstruction = 0x10;

  // PIN of 4 to 8 digits; the counter starts at the signature counter of the options.
  static sim::CardImage Personalise(const sim::NewCardOptions& options) {
    sim::CheckPinOption(options.pin, 4, 8);
    sim::CardImage image;
    image.atr = sim::FromHex("3B02544B");
    const std::string issuer = sim::IssuerCode(options);
    const std::string serial = sim::SerialNumber(issuer);
    image.identification = {{"serialNumber", serial}, {"issuer", issuer}};
    image.properties = {{"counter", options.signatureCounter}};
    image.root = sim::CardFile::Dedicated(sim::CardFile::kMasterFile, "master file", {});
    image.root->Add(sim::CardFile::Transparent(0x2F02, std::nullopt, "card ID", sim::SerialNumberFile(serial),
                                               sim::AccessRule::Always(), sim::AccessRule::Never()));
    auto application =
        sim::CardFile::Dedicated(kApplicationFid, "test application",
                                 sim::Bytes(std::begin(kApplicationId), std::end(kApplicationId)));
    application->AddPin({kPinReference, "PIN", sim::Bytes(options.pin.begin(), options.pin.end()),
                         sim::CardPin::kMaxTries, false});
    image.root->Add(std::move(application));
    return image;
  }

protected:
  std::optional<sim::CardResponse> KindCommand(const sim::CommandApdu& apdu) override {
    if (apdu.cla != kCountClass || apdu.ins != kCountInstruction)
      return std::nullopt;
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00)
      return sim::CardResponse{{}, sim::sw::kWrongP1P2};
    if (!apdu.data.empty())
      return sim::CardResponse{{}, sim::sw::kWrongLength};
    if (!PinVerified(kPinReference))
      return sim::CardResponse{{}, sim::sw::kSecurityStatus};
    const std::uint32_t counter = Counter();
    if (counter == std::numeric_limits<std::uint32_t>::max())
      return sim::CardResponse{{}, sim::sw::kConditionsOfUse};
    // The counter moves only when the answer can be given.
    sim::CardResponse reply = Reply(sim::BigEndian32(counter + 1), apdu);
    if (reply.sw == sim::sw::kOk) {
      Image().properties["counter"] = counter + 1;
      MarkChanged();
    }
    return reply;
  }

  std::uint8_t KeyPin(const sim::CardKey&) const override { return kPinReference; }

private:
  // The image is outside input: anything but a 32-bit number counts as 0.
  std::uint32_t Counter() const {
    const auto stored = Image().properties.find("counter");
    if (stored == Image().properties.end() || !stored->is_number_unsigned() ||
        stored->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return 0;
    return stored->get<std::uint32_t>();
  }
};

inline constexpr sim::VirtualCardKind kTestCardKind = sim::KindOf<TestKindCard>(sim::CardKind{0x54}, "test");

} // namespace zev::test
