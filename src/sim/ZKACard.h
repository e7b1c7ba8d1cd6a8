// The ZKA banking signature card: card identification, serial number, PIN description and PIN
// error counter in the master file, the NOTEPAD
// application with the contact records, and the signature application with 1024-bit keys, key
// descriptions with usage counters, public key files and an optional certificate.
#pragma once

#include "sim/IsoCard.h"

namespace zev::sim {

class ZKACard : public IsoCard {
public:
  using IsoCard::IsoCard;

  // The image of a new card. Throws std::invalid_argument for options it cannot hold.
  static CardImage Personalise(const NewCardOptions& options);

protected:
  std::optional<CardResponse> KindCommand(const CommandApdu& apdu) override;
  std::optional<int> KeyFromReference(const Bytes& reference) const override;
  std::uint16_t TransportPinAnswer() const override { return sw::kTransportPin; }
  bool HasChangeReferenceData() const override { return true; }
  std::variant<std::pair<Bytes, Bytes>, std::uint16_t> SplitChangeData(const CardPin& pin,
                                                                       const Bytes& data) const override;
  CardResponse Decipher(const CardKey& key, const Bytes& data) override;
  std::uint8_t KeyPin(const CardKey& key) const override;
  void PinTriesChanged(const CardPin& pin) override;

private:
  CardResponse InternalAuthenticate(const CommandApdu& apdu);
  CardResponse GetChallenge(const CommandApdu& apdu);
  // The usage counter (tag 91) in the key's description record, or nullptr.
  std::uint8_t* UsageCounter(int keyId);
};

} // namespace zev::sim
