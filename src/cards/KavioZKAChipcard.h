// The ZKA banking signature card: the card identification in the master file, the contacts in
// the NOTEPAD application and the customer's keys in the signature application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Chipcard.h"
#include "KavioZKANotepad.h"
#include "crypto/HexCodec.h"

namespace zev::cards {

// Source name carried by the errors of this card kind, for diagnosis only.
inline constexpr char kZkaErrorSource[] = "KavioZKAChipcard";

class ZKAChipcard : public Chipcard {
public:
  static constexpr std::size_t kMaxModulusBytes = 1024;
  static constexpr std::size_t kMaxCertificateBytes = 8192;
  // The NOTEPAD application, which holds the contacts, and the signature application.
  static constexpr std::uint8_t kApplicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00};
  static constexpr std::uint8_t kSignatureApplicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};

  explicit ZKAChipcard(CardChannel& owner);
  ~ZKAChipcard() override;

  void Open() override;
  bool VerifyPin(BSTR passphrase, bool onReaderKeypad) override;
  HRESULT ChangePinOnReader() override;
  void ChangePin(BSTR oldPassphrase, BSTR newPassphrase) override;
  LONG GetContactCapacity() override;
  LONG GetDefaultContactIndex() override;
  void SelectContact(LONG contactIndex) override;
  void LoadKeys() override;
  void StoreContact(bool erase) override;
  void PrepareNewContact() override;
  void StoreKeyState(LONG keyId) override;
  Bstr EncryptSessionKey(LONG keyId, BSTR hexSessionKey) override;
  Bstr DecryptSessionKey(LONG keyId, BSTR hexCryptogram) override;
  Bstr SignMessageDigest(LONG keyId, BSTR hexDigest) override;
  bool VerifySignature(LONG keyId, BSTR hexDigest, BSTR hexSignature) override;
  LONG GetSignatureID() override;
  void ImportPublicKey(LONG keyId, BSTR hexModulus) override;
  Bstr ReadKeyModulus(LONG keyId) override;
  Bstr ReadKeyCertificate(LONG keyId) override;
  void ActivateKey(LONG keyId) override;
  Bstr GetRandomBytes() override;
  Bstr GetBankHash() override;
  void SetBankHash(BSTR hash) override;
  Bstr GetKeyTransmitStatus() override;
  void SetKeyTransmitStatus(BSTR status) override;
  Bstr GetContactXml() override;
  void SetSecurityProcedureVersion(BSTR version) override;
  void CheckPublicKey(LONG keyId, BSTR hexModulus) override;

  // Steps of the operations above, each with its card traffic.
  void ReadCardKeys();
  std::string ReadKeyDescription(std::string_view record, LONG keyId, LONG number, LONG version);
  // The DER object of the certificate the key files name, in hex text; empty without one.
  std::string ReadSignatureCertificate();
  // The public modulus of the key whose description is that record, in hex text; empty when the
  // description names no key file or its file does not answer.
  std::string ReadKeyModulusFile(std::uint8_t record, LONG keyId, LONG number, LONG version);
  std::string ReadBinaryFile();
  std::string ReadDerObject();
  std::string ReadPublicModulus();
  void ReadNotepad();
  void ApplyContact();
  // Whether the current contact is one of the records read, which alone may be written.
  bool ContactWasRead() const;
  // The current contact as a NOTEPAD record in hex text; DISP_E_OVERFLOW when a length would
  // exceed one byte.
  std::string BuildNotepadRecord() const;

  static NotepadRecord ParseNotepadRecord(std::string_view record);
  // The value of the first top-level TLV with that tag (one-byte tags and lengths), or empty.
  static std::string FindTlv(std::string_view text, std::string_view tag);

  std::vector<NotepadRecord> NotepadCache;
  // Records 1 to this number answered the last reading of the NOTEPAD; no other record is
  // ever written. Kept when a write empties the cache.
  std::size_t NotepadRecordsRead = 0;
  // The current contact was erased on the card and not selected or written since: the key read
  // does not store it again.
  bool ContactErased = false;
  Bstr BankHash;
  Bstr BankName;
  Bstr KeyTransmitStatus;
  Bstr KeyNumbersAndVersions;
  bool KeyDataRead = false;
  bool TwoKeyCard = false;
  // The bank's moduli as imported, each in its own length without leading zero bytes; empty
  // until imported. Keys 150 and 145 may differ in length, and each operation uses its own key.
  crypto::Bytes BankCipherKey;
  crypto::Bytes BankSignatureKey;
  crypto::Bytes SignatureCertificate;

  // The public modulus read from the card for key 129, 134 or 258; nullptr for any other ID.
  const crypto::Bytes* CardKeyModulus(LONG keyId) const;

private:
  // What the kind makes of a status word it looks at itself: only 9000 completes a command, 6282
  // ends a READ BINARY with the file's last bytes.
  static const StatusWordTable& StatusWords();
  static crypto::Bytes BankKeyValue(BSTR hexModulus);
  crypto::Bytes& CardKeyModulusFor(LONG keyId);
  Answer ReadBinaryPiece(std::size_t offset, std::size_t length);
  crypto::Bytes NotepadRecordBytes() const;

  crypto::Bytes modulus258_;
  crypto::Bytes modulus129_;
  crypto::Bytes modulus134_;
};

} // namespace zev::cards
