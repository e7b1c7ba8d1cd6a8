/*
 * Implements the security module's COM object: the host logs in to a card, then reads and sets
 * parameters, uses keys and changes the PIN. Calls run inside Guarded, so checks and card code can
 * throw and the host still gets an HRESULT. A login takes or fetches a terminal, detects the card
 * kind, verifies the PIN and chooses a contact; it leaves terminal_, card_, passphrase_ and
 * authenticated_ set for the calls that follow. Key operations check authentication, input, key ID
 * and key state, in that order, before the card kind does the work.
 */
#include "module/CZEVSecurityICC.h"

#include <new>
#include <utility>

#include "base/OleString.h"
#include "cards/CardData.h"
#include "cards/CardKind.h"
#include "cards/TextFields.h"
#include "config/ReadSetting.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"
#include "module/ModuleLock.h"

using zev::Bstr;
using zev::ComPtr;
using zev::OleStringView;
using zev::ThrowIfFailed;
using zev::cards::Chipcard;
using zev::cards::Contact;
using zev::cards::KeyRecord;

namespace {

constexpr LONG kAttributeState = 1;
constexpr LONG kAttributeNumber = 6;
constexpr LONG kAttributeVersion = 7;
constexpr LONG kAttributeModulus = 8;
constexpr LONG kAttributeCertificateType = 9;
constexpr LONG kAttributeCertificate = 10;
// Upper limit for both key number and key version: 999 passes, 1000 is refused.
constexpr LONG kMaxKeyNumber = 999;
// Both limits count hex characters, not bytes: 32 digits are 16 bytes, and the 40 digits of a
// digest are 20.
constexpr UINT kSessionKeyDigits = 32;
constexpr UINT kDigestDigits = 40;
constexpr HRESULT kTransportPinOrTimeout = static_cast<HRESULT>(0x8010006F);
constexpr const OLECHAR* kBankingProgId = OLESTR("Sorvent.ZEVBanking.1");
// In-process server, in-process handler, local server, remote server.
constexpr DWORD kBankingContext = 0x17;

[[noreturn]] void ThrowBadArgument() {
  throw svCOM::Exception(E_INVALIDARG);
}
// Used when a key ID does not fit the operation. The code is E_NOTIMPL, not E_INVALIDARG, so a
// host can tell a wrong key from malformed data.
[[noreturn]] void ThrowKeyNotAllowed() {
  throw svCOM::Error(E_NOTIMPL, zev::msg::kCardNotSupported);
}

// Byte data from the host: whole bytes of hex digits, so that nothing is sent or stored as other
// bytes than the host meant. The empty text passes; the card kinds judge lengths.
void RequireHex(const Bstr& text) {
  if (!zev::cards::IsHexBytes(text.View()))
    ThrowBadArgument();
}

void RequireKeyId(LONG keyId, LONG allowed) {
  if (keyId != allowed)
    ThrowKeyNotAllowed();
}

void RequireKeyId(LONG keyId, LONG allowed, LONG alsoAllowed) {
  if (keyId != allowed && keyId != alsoAllowed)
    ThrowKeyNotAllowed();
}

// Numbers go out by the wsprintf rules, as decimal text.
Bstr NumberText(LONG value) {
  char buffer[1024];
  // The longest result is "-2147483648" with 11 characters, far below the buffer size. A length of
  // 0 or less gives an empty text.
  int length = wsprintfA(buffer, "%d", value);
  return Bstr::FromAnsi(std::string_view(buffer, length > 0 ? static_cast<std::size_t>(length) : 0));
}

// Null and empty are the same text; the host gets null for both.
BSTR CopyForHost(BSTR text) {
  return SysStringLen(text) == 0 ? nullptr : Bstr::CopyOf(text).Detach();
}

// The card texts get_Parameter hands out as copies, besides the contact's; nullptr for other names.
using CardText = const Bstr& (Chipcard::*)() const;
// Returns a pointer to the getter instead of calling it, so a name can be recognised before a card
// is needed; the caller applies it to Card(), which throws when there is none.
CardText CopiedCardText(OleStringView name) {
  if (name == OLESTR("SecurityProcedureVersion"))
    return &Chipcard::SecurityProcedureVersion;
  if (name == OLESTR("CustomerSystemStatus"))
    return &Chipcard::CustomerSystemStatus;
  if (name == OLESTR("CID"))
    return &Chipcard::CID;
  return nullptr;
}

bool IsEmpty(BSTR text) {
  return text == nullptr || SysStringLen(text) == 0;
}

} // namespace

HRESULT CZEVSecurityICC::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  // COM aggregation: an outer object must ask for IUnknown first, because only that pointer
  // reaches the inner, non-delegating one that controls this object's lifetime.
  if (outer && riid != IID_IUnknown)
    return CLASS_E_NOAGGREGATION;
  CZEVSecurityICC* object = new (std::nothrow) CZEVSecurityICC(outer);
  if (!object)
    return E_OUTOFMEMORY;
  // The object lives on the query's reference, or dies with this one when the query fails.
  object->inner_.AddRef();
  HRESULT hr = object->inner_.QueryInterface(riid, ppv);
  object->inner_.Release();
  return hr;
}

// Without an outer object the inner unknown is its own controller, so the public AddRef, Release
// and QueryInterface work the same way in both cases.
CZEVSecurityICC::CZEVSecurityICC(IUnknown* outer)
    : ServerLockHolder(&zev::ModuleLock()), inner_(*this), controlling_(outer ? outer : &inner_) {}

CZEVSecurityICC::~CZEVSecurityICC() {
  // The card was made from this object by DetectCard, so it goes first, while the terminal is
  // still held.
  card_.reset();
  terminal_.Reset();
  passphrase_.Reset();
}

zev::InterfaceTable<CZEVSecurityICC> CZEVSecurityICC::Interfaces() {
  using zev::Implements;
  // One vtable serves several versions of the security interface, since the newest contains the
  // earlier ones. Keep the first entry in place: it also answers IUnknown for an object that is
  // not aggregated, and COM identity needs the same pointer each time.
  static const zev::InterfaceEntry<CZEVSecurityICC> kInterfaces[] = {
      Implements<IZEVSecurity4, CZEVSecurityICC>(IID_IZEVSecurity),
      Implements<IZEVSecurity4, CZEVSecurityICC>(IID_IZEVSecurity2),
      Implements<IZEVSecurity4, CZEVSecurityICC>(IID_IZEVSecurity4),
      Implements<IZEVSecurityCardTerminal, CZEVSecurityICC>(IID_IZEVSecurityCardTerminal),
      Implements<ISupportErrorInfo, CZEVSecurityICC>(IID_ISupportErrorInfo),
  };
  return kInterfaces;
}

HRESULT CZEVSecurityICC::InnerUnknown::QueryInterface(REFIID riid, void** ppv) {
  // Aggregated, IUnknown is this inner one; alone, the object's first interface.
  bool aggregated = self_.controlling_ != this;
  return zev::QueryTable(&self_, Interfaces(), riid, ppv, aggregated ? this : nullptr);
}

ULONG CZEVSecurityICC::InnerUnknown::AddRef() {
  return self_.refs_.Add();
}

ULONG CZEVSecurityICC::InnerUnknown::Release() {
  // The count is kept in a local because the delete also destroys this inner object, which is a
  // member of self_.
  ULONG count = self_.refs_.Drop();
  if (count == 0)
    delete &self_;
  return count;
}

// The public IUnknown methods only delegate to the controller. Reference counting on this object
// itself happens in InnerUnknown alone; counting here would bypass an outer object.
HRESULT CZEVSecurityICC::QueryInterface(REFIID riid, void** ppv) {
  return controlling_->QueryInterface(riid, ppv);
}

ULONG CZEVSecurityICC::AddRef() {
  return controlling_->AddRef();
}

ULONG CZEVSecurityICC::Release() {
  return controlling_->Release();
}

HRESULT CZEVSecurityICC::InterfaceSupportsErrorInfo(REFIID) {
  return S_OK;
}

IZEVCardTerminal& CZEVSecurityICC::Terminal() {
  if (!terminal_)
    throw svCOM::Error(E_UNEXPECTED, zev::msg::kCardError);
  return *terminal_.Get();
}

Chipcard& CZEVSecurityICC::Card() {
  // A card can be present without a login, since ChangePassphrase may request one by itself.
  // Methods that need a verified PIN therefore also call RequireAuthenticated.
  if (!card_)
    throw svCOM::Error(E_UNEXPECTED, zev::msg::kNotAuthenticated);
  return *card_;
}

void CZEVSecurityICC::RequireAuthenticated() const {
  if (!authenticated_)
    throw svCOM::Error(E_UNEXPECTED, zev::msg::kNotAuthenticated);
}

KeyRecord& CZEVSecurityICC::LoadedKeyRecord(LONG keyId) {
  Chipcard& card = Card();
  // The ID is checked before the key records are loaded, so an unknown one costs no card access.
  // The reference is taken before loading and stays in use afterwards, so loading must fill the
  // records in place.
  KeyRecord& key = card.RequireKeyRecord(keyId);
  card.LoadKeysOnce();
  return key;
}

void CZEVSecurityICC::RequireKey(LONG keyId) {
  // Only the missing state is refused; a key that is present but not active passes.
  if (LoadedKeyRecord(keyId).State == zev::cards::kKeyStateMissing)
    throw svCOM::Error(E_UNEXPECTED, zev::msg::kKeyMissing);
}

HRESULT CZEVSecurityICC::put_Parameter(BSTR sName, BSTR value) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    // Both arguments are copied first, so the rest works on texts that the object owns. A name
    // that matches no branch changes nothing and still returns S_OK.
    Bstr name = Bstr::CopyOf(sName);
    Bstr text = Bstr::CopyOf(value);
    RequireAuthenticated();
    if (name.Empty())
      ThrowBadArgument();
    Chipcard& card = Card();
    OleStringView n = name.View();
    // Field gives a pointer to the member of Contact that the name stands for, or null when the
    // name is no contact field. That one branch covers the whole contact, and the names below are
    // tested only afterwards.
    if (Bstr Contact::*field = Contact::Field(n)) {
      // An unchanged value returns before StoreContact, which saves writing the whole contact to
      // the card.
      if (!zev::cards::TextsDiffer((card.CurrentContact().*field).Get(), text.Get()))
        return S_OK;
      // Built in a copy: the card keeps the value only once the card took it, so a refused value
      // cannot block the next change.
      Contact changed = card.CurrentContact();
      changed.*field = std::move(text);
      card.StoreContact(changed);
      return S_OK;
    }
    if (n == OLESTR("ContactIndex")) {
      card.ChooseContact(zev::cards::LeadingNumber(text.Get()));
    } else if (n == OLESTR("SignatureMode")) {
      card.SetSignatureMode(text.Get());
    } else if (n == OLESTR("BankHash")) {
      card.SetBankHash(text.Get());
    } else if (n == OLESTR("KeyTransmitStatus")) {
      // Like a contact value, a status the card refuses is not kept.
      Bstr previous = card.GetKeyTransmitStatus();
      card.SetKeyTransmitStatus(text.Get());
      // The new status is set before StoreContact so that it is in place during the write. If the
      // write fails, the previous text comes back and the exception goes on to Guarded.
      try {
        card.StoreContact(card.CurrentContact());
      } catch (...) {
        card.SetKeyTransmitStatus(previous.Get());
        throw;
      }
    } else if (n == OLESTR("EraseCurrentContact")) {
      card.EraseContact();
    } else if (n == OLESTR("SecurityProcedureVersion")) {
      card.SetSecurityProcedureVersion(text.Get());
    } else if (n == OLESTR("PepareNewContact")) {
      card.PrepareNewContact();
    }
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::get_Parameter(BSTR sName, BSTR* ps) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!ps)
      throw svCOM::Exception(E_POINTER);
    Bstr name = Bstr::CopyOf(sName);
    if (name.Empty())
      ThrowBadArgument();
    OleStringView n = name.View();
    // Stays null for an unknown name or an empty value, and the call still returns S_OK. The host
    // has to read null as "no value".
    Bstr result;
    if (n == OLESTR("SecurityProcedureCode")) {
      result = Bstr(OLESTR("RDH"));
    } else if (Bstr Contact::*field = Contact::Field(n)) {
      // Contact fields need a card but make no login check of their own; Card() throws when no
      // card is held.
      result = Bstr::Attach(CopyForHost((Card().CurrentContact().*field).Get()));
    } else if (CardText cardText = CopiedCardText(n)) {
      result = Bstr::Attach(CopyForHost((Card().*cardText)().Get()));
    } else if (n == OLESTR("CanChangePassphrase")) {
      // Without a card the answer is "1", because the kind of card that will be used is not known
      // yet.
      result = Bstr(!card_ || card_->CanChangePassphrase() ? OLESTR("1") : OLESTR("0"));
    } else if (n == OLESTR("SignatureID")) {
      RequireAuthenticated();
      result = NumberText(Card().GetSignatureID());
    } else if (n == OLESTR("IsUniqueSignatureID")) {
      result = Bstr(OLESTR("1"));
    } else if (n == OLESTR("ContactCapacity")) {
      RequireAuthenticated();
      LONG capacity = Card().GetContactCapacity();
      // A capacity of 0 or less is handed out as null, not as a number.
      if (capacity > 0)
        result = NumberText(capacity);
    } else if (n == OLESTR("ContactIndex")) {
      RequireAuthenticated();
      result = NumberText(Card().ContactIndex());
    } else if (n == OLESTR("RandomBytes")) {
      result = Card().GetRandomBytes();
    } else if (n == OLESTR("BankHash")) {
      result = Card().GetBankHash();
    } else if (n == OLESTR("IsAuthenticated")) {
      result = Bstr(authenticated_ ? OLESTR("1") : OLESTR("0"));
    } else if (n == OLESTR("KeyTransmitStatus")) {
      result = Card().GetKeyTransmitStatus();
    } else if (n == OLESTR("XML")) {
      result = Card().GetContactXml();
    }
    *ps = result.Detach();
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::Authenticate(BSTR sSecurityMediaID, BSTR sPassphrase) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    Bstr id = Bstr::CopyOf(sSecurityMediaID);
    Bstr pin = Bstr::CopyOf(sPassphrase);
    // S_FALSE means that the card refused the PIN; other failures arrive as exceptions and become
    // error codes.
    return AuthenticateCard(pin.Get(), id.Get(), false) ? S_OK : S_FALSE;
  });
}

HRESULT CZEVSecurityICC::AuthenticateUI(BSTR sSecurityMediaID) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    Bstr id = Bstr::CopyOf(sSecurityMediaID);
    // With any setting but "1" the login runs with neither keypad nor PIN, and AuthenticateCard
    // answers E_NOTIMPL. A host can then ask for a typed PIN.
    bool keypad = zev::config::ReadSetting("CardReaderClass2", "0") == "1";
    return AuthenticateCard(nullptr, id.Get(), keypad) ? S_OK : S_FALSE;
  });
}

HRESULT CZEVSecurityICC::EncryptSessionKey(LONG nKeyID, BSTR sHexSessionKey, BSTR* psHexCryptogram) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!psHexCryptogram)
      throw svCOM::Exception(E_POINTER);
    *psHexCryptogram = nullptr;
    Bstr sessionKey = Bstr::CopyOf(sHexSessionKey);
    RequireAuthenticated();
    // Length, hex form, key ID and key state are checked before the card is asked, so a malformed
    // session key never reaches it. A text of 31 or 33 digits is refused here.
    if (sessionKey.Length() != kSessionKeyDigits)
      ThrowBadArgument();
    RequireHex(sessionKey);
    RequireKeyId(nKeyID, kKeyBankEncipher);
    RequireKey(kKeyBankEncipher);
    *psHexCryptogram = Card().EncryptSessionKey(kKeyBankEncipher, sessionKey.Get()).Detach();
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::DecryptSessionKey(LONG nKeyID, BSTR sHexCryptogram, BSTR* psHexSessionKey) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!psHexSessionKey)
      throw svCOM::Exception(E_POINTER);
    *psHexSessionKey = nullptr;
    Bstr cryptogram = Bstr::CopyOf(sHexCryptogram);
    RequireAuthenticated();
    // Only the hex form is checked here, not the length; an empty cryptogram passes this test and
    // is left to the card kind.
    RequireHex(cryptogram);
    RequireKeyId(nKeyID, kKeyCustomerDecipher);
    RequireKey(kKeyCustomerDecipher);
    *psHexSessionKey = Card().DecryptSessionKey(kKeyCustomerDecipher, cryptogram.Get()).Detach();
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::SignMessageDigest(LONG nKeyID, BSTR sHexMessageDigest, BSTR* psHexSignature) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!psHexSignature)
      throw svCOM::Exception(E_POINTER);
    *psHexSignature = nullptr;
    Bstr digest = Bstr::CopyOf(sHexMessageDigest);
    RequireAuthenticated();
    if (digest.Length() != kDigestDigits)
      ThrowBadArgument();
    RequireHex(digest);
    // Signing accepts the customer's signature key alone. RequireKey then loads the key records if
    // needed and refuses a key recorded as missing, so the card is not asked to sign with it.
    RequireKeyId(nKeyID, kKeyCustomerSignature);
    RequireKey(kKeyCustomerSignature);
    *psHexSignature = Card().SignMessageDigest(kKeyCustomerSignature, digest.Get()).Detach();
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::VerifySignature(LONG nKeyID, BSTR sHexMessageDigest, BSTR sHexSignature,
                                         VARIANT_BOOL* pfGood) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!pfGood)
      throw svCOM::Exception(E_POINTER);
    *pfGood = VARIANT_FALSE;
    Bstr digest = Bstr::CopyOf(sHexMessageDigest);
    Bstr signature = Bstr::CopyOf(sHexSignature);
    RequireAuthenticated();
    if (digest.Length() != kDigestDigits)
      ThrowBadArgument();
    RequireHex(digest);
    RequireHex(signature);
    RequireKeyId(nKeyID, kKeyBankSignature);
    RequireKey(kKeyBankSignature);
    // A signature that does not match gives S_OK with VARIANT_FALSE. A host must look at both the
    // HRESULT and the flag.
    bool good = Card().VerifySignature(kKeyBankSignature, digest.Get(), signature.Get());
    *pfGood = good ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::ImportPublicKey(LONG nKeyID, LONG nKeyNumber, LONG nKeyVersion,
                                         BSTR sHexPublicModulus, LONG nCertificateType,
                                         BSTR sHexCertificate) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    Bstr modulus = Bstr::CopyOf(sHexPublicModulus);
    Bstr certificate = Bstr::CopyOf(sHexCertificate);
    RequireAuthenticated();
    // Only the bank's two public keys can be imported; the customer's keys are made by
    // GeneratePrivateKey.
    RequireKeyId(nKeyID, kKeyBankSignature, kKeyBankEncipher);
    if (nKeyNumber > kMaxKeyNumber || nKeyVersion > kMaxKeyNumber || modulus.Empty())
      ThrowBadArgument();
    RequireHex(modulus);
    // With certificate type 0 the certificate argument is neither checked nor stored, so a host
    // may pass null for it.
    if (nCertificateType != 0)
      RequireHex(certificate);
    // A modulus the card kind cannot import is refused before the key's new state is stored.
    Chipcard& card = Card();
    card.CheckPublicKey(nKeyID, modulus.Get());
    // The record comes from LoadedKeyRecord, so the records are loaded before this one is replaced
    // and a later first load cannot overwrite it.
    KeyRecord& key = LoadedKeyRecord(nKeyID);
    key = KeyRecord{zev::cards::kKeyStatePresent, nKeyNumber, nKeyVersion, nCertificateType};
    card.StoreKeyState(nKeyID);
    card.ImportPublicKey(nKeyID, modulus.Get());
    if (nCertificateType != 0)
      card.ImportCertificate(nKeyID, certificate.Get());
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::get_KeyAttribute(LONG nKeyID, LONG nKeyAttributeID, BSTR* ps) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!ps)
      throw svCOM::Exception(E_POINTER);
    *ps = nullptr;
    RequireAuthenticated();
    // Any key ID the card has a record for may be queried here, not just the keys of one
    // operation. State, number, version and certificate type come from the record, while modulus
    // and certificate are read through the card.
    const KeyRecord& key = LoadedKeyRecord(nKeyID);
    Bstr result;
    switch (nKeyAttributeID) {
    case kAttributeState:
      result = NumberText(key.State);
      break;
    case kAttributeNumber:
      result = NumberText(key.Number);
      break;
    case kAttributeVersion:
      result = NumberText(key.Version);
      break;
    case kAttributeModulus:
      result = Card().ReadKeyModulus(nKeyID);
      break;
    case kAttributeCertificateType:
      // Type 0 means no certificate and is handed out as null, not as "0".
      if (key.CertificateType != 0)
        result = NumberText(key.CertificateType);
      break;
    case kAttributeCertificate:
      result = Bstr::Attach(CopyForHost(Card().ReadKeyCertificate(nKeyID).Get()));
      break;
    default:
      break;
    }
    *ps = result.Detach();
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::GeneratePrivateKey(LONG nKeyID) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    RequireAuthenticated();
    RequireKeyId(nKeyID, kKeyCustomerDecipher, kKeyCustomerSignature);
    // The record is set to missing, with number 1 and version 1, and stored before generation
    // starts. If generating then fails, RequireKey does not accept the earlier key's record for a
    // key that may be gone.
    LoadedKeyRecord(nKeyID) = KeyRecord{zev::cards::kKeyStateMissing, 1, 1, 0};
    Chipcard& card = Card();
    card.StoreKeyState(nKeyID);
    card.GeneratePrivateKey(nKeyID);
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::ActivateKey(LONG nKeyID) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    RequireAuthenticated();
    Chipcard& card = Card();
    // The records have to be loaded before the card kind activates a key, since this method does
    // not go through LoadedKeyRecord.
    card.LoadKeysOnce();
    card.ActivateKey(nKeyID);
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::EraseKey(LONG nKeyID) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    RequireAuthenticated();
    // Erasing changes only the recorded state. This method does not touch the modulus, but
    // RequireKey refuses the key from now on.
    LoadedKeyRecord(nKeyID).State = zev::cards::kKeyStateMissing;
    Card().StoreKeyState(nKeyID);
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::DeactivateKey(LONG nKeyID) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    RequireAuthenticated();
    KeyRecord& key = LoadedKeyRecord(nKeyID);
    // Only an active key is changed and written. For a present or missing key the call does
    // nothing and returns S_OK.
    if (key.State == zev::cards::kKeyStateActive) {
      key.State = zev::cards::kKeyStatePresent;
      Card().StoreKeyState(nKeyID);
    }
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::ChangePassphrase(BSTR sNewPassphrase) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    Bstr newPin = Bstr::CopyOf(sNewPassphrase);
    // The login mode decides first: after a keypad login the PIN is changed on the reader even if
    // the host passes a text. A null or empty text leads there too.
    if (!keypadMode_ && !IsEmpty(newPin.Get())) {
      RequireAuthenticated();
      Chipcard& card = Card();
      try {
        // The card needs the old PIN for the change, which is why the login keeps it in
        // passphrase_. Each successful change must replace it, or the next one would start with an
        // outdated PIN.
        card.ChangePin(passphrase_.Get(), newPin.Get());
      } catch (...) {
        // The card may have taken the new PIN before a later step failed; the old one would now
        // be a wrong PIN at the next change.
        if (card.HoldsNewPin())
          passphrase_ = std::move(newPin);
        throw;
      }
      passphrase_ = std::move(newPin);
      return S_OK;
    }
    // No login is needed on this path, but a terminal is: RequestCard uses the one already held
    // and does not fetch one. The result of the reader's dialogue goes to the host unchanged,
    // including S_FALSE.
    if (!card_)
      RequestCard();
    return card_->ChangePinOnReader();
  });
}

HRESULT CZEVSecurityICC::put_CardTerminal(IZEVCardTerminal* pTerminal) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    // The held terminal is dropped before the new one is queried, so a failed query leaves none.
    // Passing null just clears it.
    terminal_.Reset();
    if (pTerminal) {
      ComPtr<IZEVCardTerminal> terminal;
      ThrowIfFailed(pTerminal->QueryInterface(IID_IZEVCardTerminal, terminal.PutVoid()));
      terminal_ = std::move(terminal);
    }
    return S_OK;
  });
}

HRESULT CZEVSecurityICC::get_CardTerminal(IZEVCardTerminal** ppi) {
  return zev::Guarded(CLSID_ZEVSecurityICC, [&]() -> HRESULT {
    if (!ppi)
      throw svCOM::Exception(E_POINTER);
    *ppi = ComPtr<IZEVCardTerminal>(terminal_).Detach();
    return S_OK;
  });
}

bool CZEVSecurityICC::AuthenticateCard(BSTR pin, BSTR securityMediaId, bool keypad) {
  // This test comes before any change of state, so a call with neither PIN nor keypad leaves an
  // earlier login intact.
  if (!keypad && !pin)
    throw svCOM::Exception(E_NOTIMPL);
  keypadMode_ = keypad;
  // A new attempt ends the previous login before it starts, so a failure later on does not bring
  // the old one back.
  if (authenticated_) {
    authenticated_ = false;
    passphrase_.Reset();
    card_.reset();
    // The eject's outcome does not matter, so neither may the error information it leaves behind.
    if (terminal_) {
      terminal_->EjectICC();
      SetErrorInfo(0, nullptr);
    }
  }

  bool cancelled = false;
  try {
    IZEVCardTerminal& terminal = OpenTerminal();
    const bool hasPinPad = HasPinPad(terminal);
    if (keypad) {
      // A reader without a PIN pad ends with the same E_NOTIMPL as a switched-off setting, but
      // passes through the cleanup below and loses the terminal.
      if (!hasPinPad)
        throw svCOM::Exception(E_NOTIMPL);
      if (!PrepareKeypad(terminal))
        return false;
    }

    // RequestCard needs the open terminal and creates card_; Open then prepares that card for the
    // PIN check, so these steps cannot change places.
    RequestCard();
    card_->Open();

    bool ok = false;
    try {
      ok = card_->VerifyPin(pin, keypad);
    } catch (const svCOM::Exception& e) {
      if (e.Code() != kTransportPinOrTimeout)
        throw;
      cancelled = true;
    }
    // A refused PIN returns without the cleanup below, so the terminal stays for another try.
    // authenticated_ is still false at this point.
    if (!ok && !cancelled)
      return false;

    // An empty media ID picks the card's default contact; otherwise the number at the start of the
    // text selects one. The choice comes after the PIN check and before the login counts as done.
    if (IsEmpty(securityMediaId))
      card_->ChooseDefaultContact();
    else
      card_->ChooseContact(zev::cards::LeadingNumber(securityMediaId));
  } catch (...) {
    // An exception drops the terminal too, even one the host handed over. The next attempt fetches
    // a new one from the banking component unless the host sets its own again.
    card_.reset();
    terminal_.Reset();
    throw;
  }

  // Kept as the old PIN for ChangePassphrase. A keypad login has no PIN text, so nothing is stored
  // then.
  passphrase_ = Bstr::CopyOf(pin);
  authenticated_ = true;
  if (cancelled)
    throw svCOM::Error(kTransportPinOrTimeout, zev::msg::kTransportPinOrTimeout);
  return true;
}

void CZEVSecurityICC::RequestCard() {
  ThrowIfFailed(Terminal().RequestICC());
  // Detection needs a card that the terminal has already requested. A null result means that no
  // card kind recognised it, which is reported as an error so that card_ is never used empty.
  card_ = zev::cards::DetectCard(*this);
  if (!card_)
    throw svCOM::Error(E_FAIL, "Unbekannte Chipkarte");
}

IZEVCardTerminal& CZEVSecurityICC::OpenTerminal() {
  // A terminal set by the host is used as it is; the banking component is asked only when none is
  // held.
  if (!terminal_) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(kBankingProgId, &clsid);
    if (FAILED(hr))
      throw svCOM::Error(hr, "Error getting ProgID for: Sorvent.ZEVBanking.1\r\n");
    ComPtr<IZEVBanking> banking;
    ThrowIfFailed(CoCreateInstance(clsid, nullptr, kBankingContext, IID_IZEVBanking, banking.PutVoid()));
    ThrowIfFailed(banking->GetCardTerminal(terminal_.Put()));
  }
  IZEVCardTerminal& terminal = Terminal();
  ZEVCardTerminalStates state = zevCTClosed;
  ThrowIfFailed(terminal.get_State(&state));
  // Only a closed terminal is opened, so one that the host or an earlier login has opened stays as
  // it is.
  if (state == zevCTClosed)
    ThrowIfFailed(terminal.OpenCT());
  return terminal;
}

bool CZEVSecurityICC::HasPinPad(IZEVCardTerminal& terminal) {
  ComPtr<IZEVCardTerminalPinPad> pinPad;
  HRESULT query = terminal.QueryInterface(IID_IZEVCardTerminalPinPad, pinPad.PutVoid());
  // A query that succeeds without handing out the interface means no PIN pad, as for Prepare.
  if (SUCCEEDED(query) && pinPad) {
    VARIANT_BOOL answer = VARIANT_FALSE;
    ThrowIfFailed(pinPad->HasPinPad(&answer));
    return answer == VARIANT_TRUE;
  }
  // A terminal that lacks the interface simply has no PIN pad. Other query failures are real
  // errors and must not be mistaken for that answer.
  if (FAILED(query) && query != E_NOINTERFACE)
    ThrowIfFailed(query);
  return false;
}

bool CZEVSecurityICC::PrepareKeypad(IZEVCardTerminal& terminal) {
  ComPtr<IZEVCardTerminalPrepare> prepare;
  // Preparation is optional: a terminal without this interface counts as ready.
  if (FAILED(terminal.QueryInterface(IID_IZEVCardTerminalPrepare, prepare.PutVoid())) || !prepare)
    return true;
  LONG unused = 0;
  HRESULT prepared = prepare->Prepare(0, &unused);
  ThrowIfFailed(prepared);
  // Failures have been thrown by now, so only success codes remain. S_FALSE ends the login, which
  // Authenticate and AuthenticateUI report as S_FALSE, before a card is requested.
  return prepared != S_FALSE;
}
