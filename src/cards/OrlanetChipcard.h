// The Orlanet banking card: five contact records, the user's key pairs on the card, the bank's
// public keys in a key file (used in software from copies kept here), two certificates and a
// signature counter. The PIN cannot be changed on this card.
#pragma once

#include <array>
#include <cstdint>

#include "cards/Chipcard.h"

namespace zev::cards {

class OrlanetChipcard final : public Chipcard {
public:
  explicit OrlanetChipcard(CardChannel& owner);
  ~OrlanetChipcard() override;

  bool VerifyPin(BSTR passphrase, bool onReaderKeypad) override;
  LONG GetContactCapacity() override;
  LONG GetDefaultContactIndex() override;
  void SelectContact(LONG contactIndex) override;
  void LoadKeys() override;
  void StoreContact(const Contact& contact) override;
  void EraseContact() override;
  void StoreKeyState(LONG keyId) override;
  Bstr EncryptSessionKey(LONG keyId, BSTR hexSessionKey) override;
  Bstr DecryptSessionKey(LONG keyId, BSTR hexCryptogram) override;
  Bstr SignMessageDigest(LONG keyId, BSTR hexDigest) override;
  bool VerifySignature(LONG keyId, BSTR hexDigest, BSTR hexSignature) override;
  LONG GetSignatureID() override;
  void ImportPublicKey(LONG keyId, BSTR hexModulus) override;
  Bstr ReadKeyModulus(LONG keyId) override;
  void CheckPublicKey(LONG keyId, BSTR hexModulus) override;
  Bstr ReadKeyCertificate(LONG keyId) override;
  void ActivateKey(LONG keyId) override;
  Bstr GetContactXml() override;

  // The banking application, selected before the certificates are read.
  static constexpr std::uint8_t kApplicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x67, 0x48, 0x42, 0x01, 0x00};
  static constexpr std::size_t kModulusBytes = 96;
  static constexpr std::size_t kMaxRecordBytes = 256;

private:
  using RecordImage = std::array<std::uint8_t, kMaxRecordBytes>;

  // false when the entry ended at the reader without a PIN.
  bool VerifyPinOnKeypad();
  void VerifyTypedPin(BSTR passphrase);
  void ReadKeyInformation();
  Bstr ReadCertificate(std::uint16_t fileId);
  // The big-endian modulus of card key reference `reference`, as hex.
  std::string ReadPublicKey(std::uint8_t reference);
  void IncrementSignatureCounter();
  // Writes the image as the current record; it becomes the record only once the card took it.
  void WriteRecord(const RecordImage& image);
  // The card's reference of the current contact's bank signature or encipher key.
  std::uint8_t BankKeyReference(bool signature) const;
  void RequireRecord() const;
  // Contact indexes end up in record numbers and key references; keys and writes need one of the
  // five records (0 would read 0x95, contact 5's bank signature key, as the encryption key).
  void RequireContactIndex() const;

  LONG signatureCounter_ = -1;
  std::uint8_t keyInfo129_ = 0;
  std::uint8_t keyInfo134_ = 0;
  std::uint32_t recordLength_ = 0;
  RecordImage record_{};
  Bstr certificate129_;
  Bstr certificate134_;
  std::array<std::uint8_t, kModulusBytes> bankEncipherModulus_{};
  std::array<std::uint8_t, kModulusBytes> bankSignatureModulus_{};
};

} // namespace zev::cards
