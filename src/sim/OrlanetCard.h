// The Orlanet banking card: its application is the master file, five contact records, two user
// keys of 768 bits, certificate files, bank key blocks and a signature counter record.
#pragma once

#include "sim/IsoCard.h"

namespace zev::sim {

class OrlanetCard : public IsoCard {
public:
  using IsoCard::IsoCard;

  // The image of a new card. Throws std::invalid_argument for options it cannot hold.
  static CardImage Personalise(const NewCardOptions& options);

protected:
  std::optional<CardResponse> KindCommand(const CommandApdu& apdu) override;
  std::uint16_t CheckEnvironment(std::uint8_t crt, const CardKey& key,
                                 const std::vector<Tlv>& objects) override;
  std::uint16_t CheckPinFormat(const CardPin& pin, const Bytes& data) const override;
  CardResponse ComputeSignature(const CardKey& key, const Bytes& hash) override;
  std::uint8_t KeyPin(const CardKey& key) const override;

private:
  CardResponse ReadPublicKey(const CommandApdu& apdu);
};

} // namespace zev::sim
