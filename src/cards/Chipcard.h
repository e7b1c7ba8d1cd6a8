// The abstract chip card: the data every card kind shares and its operations, in order. The
// module object reads the contact's texts as one Contact value and changes them through
// StoreContact; the card keeps its own bookkeeping (which contact, whether its keys are loaded).
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>

#include "CardChannel.h"
#include "Contact.h"
#include "KeyRecord.h"
#include "errors/Bstr.h"

namespace zev::cards {

// The ZKA elements of the contact document, written between BankUserID and CommunicationsService.
struct ZkaContactElements {
  BSTR BankHash;
  BSTR BankName;
  BSTR KeyTransmitStatus;
};

class Chipcard {
public:
  explicit Chipcard(CardChannel& owner);
  Chipcard(const Chipcard&) = delete;
  Chipcard& operator=(const Chipcard&) = delete;

  virtual ~Chipcard();
  virtual void Open();
  // true = authenticated, false = PIN entry cancelled at the reader.
  virtual bool VerifyPin(BSTR passphrase, bool onReaderKeypad) = 0;
  // S_OK = changed, S_FALSE = cancelled at the reader.
  virtual HRESULT ChangePinOnReader();
  virtual void ChangePin(BSTR oldPassphrase, BSTR newPassphrase);
  virtual LONG GetContactCapacity();
  virtual LONG GetDefaultContactIndex() = 0;
  virtual void SelectContact(LONG contactIndex);
  virtual void LoadKeys() = 0;
  // Writes these texts as the current contact; the card object holds them only once the card took
  // them, so a write that fails leaves card and object as they were.
  virtual void StoreContact(const Contact& contact) = 0;
  // Erases the current contact on the card.
  virtual void EraseContact() = 0;
  virtual void PrepareNewContact();
  virtual void StoreKeyState(LONG keyId) = 0;
  virtual Bstr EncryptSessionKey(LONG keyId, BSTR hexSessionKey) = 0;
  virtual Bstr DecryptSessionKey(LONG keyId, BSTR hexCryptogram) = 0;
  virtual Bstr SignMessageDigest(LONG keyId, BSTR hexDigest) = 0;
  virtual bool VerifySignature(LONG keyId, BSTR hexDigest, BSTR hexSignature) = 0;
  virtual LONG GetSignatureID() = 0;
  virtual void ImportPublicKey(LONG keyId, BSTR hexModulus) = 0;
  virtual Bstr ReadKeyModulus(LONG keyId) = 0;
  virtual void ImportCertificate(LONG keyId, BSTR hexCertificate);
  virtual Bstr ReadKeyCertificate(LONG keyId);
  virtual void GeneratePrivateKey(LONG keyId);
  virtual void ActivateKey(LONG keyId);
  virtual void SetSignatureMode(BSTR mode);
  virtual Bstr GetRandomBytes();
  virtual Bstr GetBankHash();
  virtual void SetBankHash(BSTR hash);
  virtual Bstr GetKeyTransmitStatus();
  virtual void SetKeyTransmitStatus(BSTR status);
  virtual Bstr GetContactXml();
  virtual void SetSecurityProcedureVersion(BSTR version);
  // Throws for a modulus that ImportPublicKey would refuse, before the module stores the key's
  // new state: a refused import must leave card and key record as they were. Sends nothing.
  virtual void CheckPublicKey(LONG keyId, BSTR hexModulus);

  // The record of one of the seven key IDs with a record; nullptr for any other ID.
  KeyRecord* KeyRecordFor(LONG keyId);
  // As KeyRecordFor, but an ID without a record throws svCOM::Exception(E_INVALIDARG).
  KeyRecord& RequireKeyRecord(LONG keyId);

  // The contact the card works with. Choosing one (the kind's default, or one by its index)
  // makes the keys load again when next needed.
  LONG ContactIndex() const { return contactIndex_; }
  void ChooseDefaultContact();
  void ChooseContact(LONG contactIndex);
  // LoadKeys, once per chosen contact.
  void LoadKeysOnce();

  bool CanChangePassphrase() const { return canChangePassphrase_; }
  // Whether the last ChangePin got as far as the card holding the new PIN, also when a later step
  // of the change failed.
  bool HoldsNewPin() const { return holdsNewPin_; }
  const Bstr& SignatureMode() const { return signatureMode_; }
  const Bstr& CustomerSystemStatus() const { return customerSystemStatus_; }
  const Bstr& CID() const { return cid_; }
  const Bstr& SecurityProcedureVersion() const { return securityProcedureVersion_; }

  // The texts of the current contact as the card holds them.
  const Contact& CurrentContact() const { return contact_; }

protected:
  CardChannel& Owner;

  Answer Transmit(const Command& command, const StatusWordTable& statusWords = StatusWordTable::Iso()) {
    return Owner.Transmit(command, statusWords);
  }
  Answer Exchange(const Command& command) { return Owner.Exchange(command); }
  // For kinds whose SelectContact or default contact names the contact as it goes.
  void SetContactIndex(LONG contactIndex) { contactIndex_ = contactIndex; }
  // Contact index 0, keys not loaded, every key record {8,0,0,0}, the texts emptied.
  void Reset();
  // The contact document of the current contact with the kind's Type text.
  Bstr BuildContactXml(const char* typeText, const ZkaContactElements* zka = nullptr) const;

  bool canChangePassphrase_ = false;
  bool holdsNewPin_ = false;
  Bstr signatureMode_;
  Bstr customerSystemStatus_;
  Bstr cid_;
  Bstr securityProcedureVersion_;
  // The current contact's texts, as read from the card or last stored.
  Contact contact_;

private:
  LONG contactIndex_ = 0;
  bool keysLoaded_ = false;
  KeyRecord keys_[7];
};

} // namespace zev::cards
