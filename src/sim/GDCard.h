// The GD banking card: an application DF with five contacts, each with two customer keys of 768
// bits, key states, a signature counter the card raises itself, a PIN and a write-protection
// code that both start at a transport value.
#pragma once

#include "sim/IsoCard.h"

namespace zev::sim {

class GDCard : public IsoCard {
public:
  using IsoCard::IsoCard;

  // The image of a new card. Throws std::invalid_argument for options it cannot hold.
  static CardImage Personalise(const NewCardOptions& options);

protected:
  std::optional<CardResponse> KindCommand(const CommandApdu& apdu) override;
  std::uint16_t CheckEnvironment(std::uint8_t crt, const CardKey& key,
                                 const std::vector<Tlv>& objects) override;
  std::uint16_t CheckPinFormat(const CardPin& pin, const Bytes& data) const override;
  std::optional<std::uint16_t> RefuseVerify(const CardFile& df, const CardPin& pin) const override;
  bool HasChangeReferenceData() const override { return true; }
  std::variant<std::pair<Bytes, Bytes>, std::uint16_t> SplitChangeData(const CardPin& pin,
                                                                       const Bytes& data) const override;
  std::uint16_t KeyAccess(const CardKey& key) override;
  CardResponse ComputeSignature(const CardKey& key, const Bytes& hash) override;
  std::uint8_t KeyPin(const CardKey& key) const override;

private:
  CardResponse StatusAnswer(const CommandApdu& apdu);
  CardResponse GenerateKeyPair(const CommandApdu& apdu);
  CardFile* ApplicationFile(std::uint16_t fid);
  int VersionByte() const;
};

} // namespace zev::sim
