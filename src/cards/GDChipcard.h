// The GD banking card: up to six contacts, each with its own record, signature counter, key
// states and key entries; a PIN (reference 0x90) and a write-protection code (reference 0x91)
// that must be presented before anything on the card changes. Its state is its own; tests reach
// the steps no operation shows alone through GDChipcardTestSeam.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Chipcard.h"
#include "base/SecureString.h"
#include "crypto/HexCodec.h"

namespace zev::cards {

class GDChipcard : public Chipcard {
public:
  // The AID of the card's banking application.
  static constexpr std::uint8_t kApplicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x74, 0x48, 0x42, 0x01, 0x10};
  static constexpr std::size_t kRecordBufferSize = 256;
  static constexpr std::size_t kModulusBytes = 96;
  static constexpr std::size_t kKeyStateBlockSize = 32;
  static constexpr LONG kMaxDirectorySlots = 6;

  explicit GDChipcard(CardChannel& owner);
  ~GDChipcard() override;

  bool VerifyPin(BSTR passphrase, bool onReaderKeypad) override;
  HRESULT ChangePinOnReader() override;
  void ChangePin(BSTR oldPassphrase, BSTR newPassphrase) override;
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
  void GeneratePrivateKey(LONG keyId) override;
  void ActivateKey(LONG keyId) override;
  Bstr GetContactXml() override;

private:
  friend class GDChipcardTestSeam;
  // Sets and restores a key's state byte around one operation.
  friend class KeyStateGuard;

  // Presents the write-protection code once per VerifyPin; every write to the card calls it first.
  void VerifyWriteProtection();
  void ReadContactDirectory();
  // Writes the directory with these customer IDs; the caller has selected file A604.
  void WriteContactDirectory(const std::array<Bstr, kMaxDirectorySlots>& customerIds);
  void ReadContactRecord(LONG contactIndex);
  // The contact's record, or the erased record for nullptr.
  void WriteContactRecord(const Contact* contact);

  // The card's one-byte reference of a key of the current contact.
  std::uint8_t KeyReference(LONG keyId) const;
  void ReadKeyStates();
  void WriteKeyStates();
  // Offset of the key entry with this reference in file B300.
  std::uint16_t FindKeyEntry(std::uint8_t reference);
  // The state byte of the key's entry in KeyStates; key IDs 129, 134, 145 and 150 only.
  std::uint8_t& KeyStateByte(LONG keyId);
  // What every write of the contact checks and presents first: texts that fit, a record read, the
  // write-protection code.
  void PrepareContactWrite(const Contact& contact);
  // The current contact's slot of the directory, when the card has a directory.
  void WriteDirectoryEntry(const Bstr& customerId);
  // GD's status words over the ISO ones.
  static const StatusWordTable& StatusWords();
  // Every GD command is judged by GD's own status words.
  Answer Transmit(const Command& command);
  // READ BINARY of the current EF in one command, which must answer all `length` bytes.
  crypto::Bytes ReadBinaryExactly(std::size_t offset, std::size_t length);
  // The eight bytes the card's secrets carry before first use, from CID.
  crypto::SecureBytes TransportValue() const;
  // The code a card keeps when the store has none for it, from CID.
  crypto::SecureBytes DefaultWriteProtectionCode() const;
  // SELECT of file A604; false when the card has no directory.
  bool SelectContactDirectory();
  void ParseKeyEntry(LONG keyId);
  // The key's 121-byte entry in file B300.
  crypto::Bytes ReadKeyEntry(LONG keyId);
  void LoadBankModulus(LONG keyId, std::array<std::uint8_t, kModulusBytes>& modulus);
  void BuildKeyEntry(LONG keyId);
  // Writes the key's entry into the block; a block the card refuses is not kept, so the refused
  // state cannot ride along with the next write.
  void StoreKeyEntry(LONG keyId);
  // The card's answer to a decipher or signature command, repeated while the card is busy.
  Answer TransmitRepeatedWhileBusy(const Command& command);

  std::array<std::uint8_t, kRecordBufferSize> recordBuffer_{};
  LONG recordLength_ = 0;
  Bstr statusResponse_;
  LONG versionByte_ = 0;
  LONG contactCapacity_ = 0;
  std::array<Bstr, kMaxDirectorySlots> directoryCustomerIds_;
  bool writeProtectionVerified_ = false;
  std::array<std::uint8_t, kModulusBytes> bankCipherModulus_{};
  std::array<std::uint8_t, kModulusBytes> bankSignatureModulus_{};
  std::array<std::uint8_t, kKeyStateBlockSize> keyStates_{};
};

} // namespace zev::cards
