// The ZKA banking signature card: the card identification in the master file, the contacts in
// the NOTEPAD application and the customer's keys in the signature application. Its state is its
// own; tests reach the steps no operation shows alone through ZKAChipcardTestSeam.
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

// The line numbers the kind's errors carry where hosts and diagnosis know them by their number:
// fixed values, not lines of this source.
enum ZkaErrorLine : int {
  kLineKeypadVerify = 666,
  kLineKeypadVerifyTimeout = 671,
  kLineKeypadVerifyBlocked = 676,
  kLineTypedVerifyTransportPin = 720,
  kLinePinTooLong = 743,
  kLineReaderChangePin = 801,
  kLineReaderChangePinTimeout = 806,
  kLineMissingBankCipherKey = 948,
  kLineSessionKeyTooLong = 955,
  kLineSignatureTooLong = 1165,
  kLineDigestTooLong = 1169,
  kLineBankKeyTooShort = 1222,
  kLineBankKeyTooLong = 1226,
  kLineUnknownBankKeyId = 1240,
  kLineMissingBankKey = 1258,
  kLineUnknownKeyIdToRead = 1294,
  kLineKeyNotActivatable = 1316,
};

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
  void StoreContact(const Contact& contact) override;
  void EraseContact() override;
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

private:
  friend class ZKAChipcardTestSeam;

  // Steps of the operations above, each with its card traffic.
  // The card's keys: read (traffic only), the key numbers worked out, then kept.
  void ReadCardKeys();
  // The DER object of the certificate the key files name; empty without one.
  crypto::Bytes ReadSignatureCertificate();
  crypto::Bytes ReadBinaryFile();
  crypto::Bytes ReadDerObject();
  crypto::Bytes ReadPublicModulus();
  void ReadNotepad();
  void ApplyContact();
  // Whether the current contact is one of the records read, which alone may be written.
  bool ContactWasRead() const;
  // The contact's texts and the kind's own fields of the current contact as the NOTEPAD record
  // holds them.
  NotepadRecord NotepadRecordFor(const Contact& contact) const;

  // The public modulus read from the card for key 129, 134 or 258; nullptr for any other ID.
  const crypto::Bytes* CardKeyModulus(LONG keyId) const;

  // Only a record that was read, numbered as UPDATE RECORD can address it, is written.
  void RequireWritableRecord() const;
  void WriteNotepadRecord(const crypto::Bytes& record, bool erase);
  // A key description and the public modulus of the key file it names: empty when it names none
  // or its file does not answer.
  struct KeyFile {
    bool Described = false; // false for a description whose counter is 0000
    crypto::Bytes Modulus;
  };
  // The three key descriptions, in the order the card is read: keys 258, 129 and 134.
  struct KeyDescription {
    std::uint8_t Record;
    LONG KeyId;
    std::size_t NumberAt; // of the key's number in KeyNumbers::K, its version follows
  };
  static constexpr KeyDescription kKeyDescriptions[] = {{1, 258, 4}, {2, 129, 0}, {3, 134, 2}};
  struct CardKeyFiles {
    crypto::Bytes Certificate;
    KeyFile Keys[3];
  };
  // Number and version of keys 129, 134 and 258, the texts they are kept as, and whether the
  // contact must be stored again with them.
  struct KeyNumbers {
    LONG K[6] = {};
    Bstr SecurityProcedureVersion;
    Bstr Text;
    bool TwoKey = false;
    bool StoreAgain = false;
  };
  CardKeyFiles ReadCardKeyFiles();
  KeyFile ReadKeyFile(std::uint8_t record);
  static KeyNumbers DeriveKeyNumbers(const CardKeyFiles& files, OleStringView stored,
                                     const Bstr& securityProcedureVersion, bool twoKeyCard);
  void StoreCardKeys(CardKeyFiles files, const KeyNumbers& numbers);

  // What the kind makes of a status word it looks at itself: only 9000 completes a command, 6282
  // ends a READ BINARY with the file's last bytes.
  static const StatusWordTable& StatusWords();
  static crypto::Bytes BankKeyValue(BSTR hexModulus);
  Answer ReadBinaryPiece(std::size_t offset, std::size_t length);

  std::vector<NotepadRecord> notepadCache_;
  // Records 1 to this number answered the last reading of the NOTEPAD; no other record is
  // ever written. Kept when a write empties the cache.
  std::size_t notepadRecordsRead_ = 0;
  // The current contact was erased on the card and not selected or written since: the key read
  // does not store it again.
  bool contactErased_ = false;
  Bstr bankHash_;
  Bstr bankName_;
  Bstr keyTransmitStatus_;
  Bstr keyNumbersAndVersions_;
  bool keyDataRead_ = false;
  bool twoKeyCard_ = false;
  // The bank's moduli as imported, each in its own length without leading zero bytes; empty
  // until imported. Keys 150 and 145 may differ in length, and each operation uses its own key.
  crypto::Bytes bankCipherKey_;
  crypto::Bytes bankSignatureKey_;
  crypto::Bytes signatureCertificate_;
  crypto::Bytes modulus258_;
  crypto::Bytes modulus129_;
  crypto::Bytes modulus134_;
};

} // namespace zev::cards
