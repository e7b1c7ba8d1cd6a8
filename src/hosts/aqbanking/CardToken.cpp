/*
 * Implements a gwenhywfar crypt token on top of a ModuleSession. Create hangs a CardToken on the
 * gwenhywfar token and registers the On... callbacks, which find the object again through Self and
 * turn exceptions into error values. Open must succeed before work that needs the card: it finds
 * the reader, starts the session and logs in, and a non-null session_ marks the token as open from
 * then on. Contexts and key infos are read on demand and cached; changing the selected contact,
 * writing to the card, generating a key or signing marks the affected caches as stale.
 */
#include "CardToken.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <set>

#include <gwenhywfar/gui.h>
#include <gwenhywfar/logger.h>
#include <openssl/crypto.h>
#include <zev/zevsecurity.h>

#include "CardProbe.h"
#include "ModuleError.h"
#include "TokenData.h"
#include "TokenLog.h"

namespace zev::hosts::aqbanking {

namespace {

// The key ids that GetKeyIdList lists and GetKeyInfo accepts. Each one needs an entry in kKeyUses
// too, because ReadKeyInfo looks it up there without checking for a miss.
constexpr std::array<uint32_t, 4> kKeyIds{kKeyCustomerSignature, kKeyCustomerDecipher, kKeyBankSignature,
                                          kKeyBankEncipher};
// Big-endian: 1 * 65536 + 0 * 256 + 1 = 65537. Key infos read from the card get this constant, and
// SetKeyInfo refuses a different exponent.
constexpr uint8_t kExponent65537[] = {0x01, 0x00, 0x01};

// Ties a key id to its German description and to the one operation gwenhywfar may use the key for.
struct KeyUse {
  uint32_t id;
  const char* name;
  uint32_t actions;
};
constexpr KeyUse kKeyUses[] = {
    {kKeyCustomerSignature, "Signierschlüssel des Kunden", GWEN_CRYPT_TOKEN_KEYFLAGS_CANSIGN},
    {kKeyCustomerDecipher, "Entschlüsselungsschlüssel des Kunden", GWEN_CRYPT_TOKEN_KEYFLAGS_CANDECIPHER},
    {kKeyBankSignature, "Signierschlüssel der Bank", GWEN_CRYPT_TOKEN_KEYFLAGS_CANVERIFY},
    {kKeyBankEncipher, "Verschlüsselungsschlüssel der Bank", GWEN_CRYPT_TOKEN_KEYFLAGS_CANENCIPHER},
};

const char* StateName(long state) {
  switch (state) {
  case kKeyStateActive:
    return "aktiv";
  case kKeyStatePresent:
    return "vorhanden";
  default:
    return "kein Schlüssel";
  }
}

// The contact fields a context carries, by the module's parameter names.
struct ContactField {
  const char* parameter;
  // A null result means that the context does not carry the field; SetContext then leaves the
  // value on the card alone.
  const char* (*get)(const GWEN_CRYPT_TOKEN_CONTEXT*);
  void (*set)(GWEN_CRYPT_TOKEN_CONTEXT*, const char*);
};
// The bank code is both the service ID (where AqBanking takes it from) and the peer ID; SetContext
// writes the service ID when there is one.
constexpr ContactField kContactFields[] = {
    {kParameterBankCode, GWEN_Crypt_Token_Context_GetServiceId, GWEN_Crypt_Token_Context_SetServiceId},
    {kParameterBankCode, GWEN_Crypt_Token_Context_GetPeerId, GWEN_Crypt_Token_Context_SetPeerId},
    {kParameterUserId, GWEN_Crypt_Token_Context_GetUserId, GWEN_Crypt_Token_Context_SetUserId},
    {kParameterCustomerId, GWEN_Crypt_Token_Context_GetCustomerId, GWEN_Crypt_Token_Context_SetCustomerId},
    {kParameterCommunicationsAddress, GWEN_Crypt_Token_Context_GetAddress,
     GWEN_Crypt_Token_Context_SetAddress},
};

// The customer's keys whose number and version a context names.
struct CustomerKey {
  LONG id;
  void (*setNumber)(GWEN_CRYPT_TOKEN_CONTEXT*, uint32_t);
  void (*setVersion)(GWEN_CRYPT_TOKEN_CONTEXT*, uint32_t);
};
constexpr CustomerKey kCustomerKeys[] = {
    {kKeyCustomerSignature, GWEN_Crypt_Token_Context_SetSignKeyNum, GWEN_Crypt_Token_Context_SetSignKeyVer},
    {kKeyCustomerDecipher, GWEN_Crypt_Token_Context_SetDecipherKeyNum,
     GWEN_Crypt_Token_Context_SetDecipherKeyVer},
};

// The two-key triple-DES session keys of the banking procedure.
constexpr std::ptrdiff_t kSessionKeyBytes = 16;

// HBCI over TCP/IP (communications service 2) always uses port 3000.
constexpr int kHbciTcpPort = 3000;

// The id is made once, on first use; storing and finding the CardToken must use the same id.
uint32_t InheritId() {
  static const uint32_t id = GWEN_Inherit_MakeId("ZevCardToken");
  return id;
}

// Gets the CardToken back that Create stored in the token's inheritance list.
CardToken* Self(const GWEN_CRYPT_TOKEN* token) {
  return static_cast<CardToken*>(
      GWEN_Inherit_FindData(GWEN_CRYPT_TOKEN__INHERIT_GETLIST(token), InheritId(), 0));
}

// Called by gwenhywfar when it frees the token, so the CardToken lives exactly as long as the
// token it is attached to.
void GWENHYWFAR_CB FreeData(void* /*base*/, void* data) {
  delete static_cast<CardToken*>(data);
}

// No exception crosses into gwenhywfar.
template <typename Result, typename Call> Result Guarded(Result failure, Call call) noexcept {
  // The callbacks are called from C code, which cannot unwind a C++ exception. Whatever the call
  // throws is logged here and becomes the failure value: an error code for the int callbacks, null
  // for those that return a pointer.
  try {
    return call();
  } catch (const std::exception& error) {
    GWEN_Logger_Log(kLogDomain, GWEN_LoggerLevel_Error, error.what());
  } catch (...) {
    GWEN_Logger_Log(kLogDomain, GWEN_LoggerLevel_Error, "unexpected failure");
  }
  return failure;
}

int GWENHYWFAR_CB OnOpen(GWEN_CRYPT_TOKEN* t, int /*admin*/, uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->Open(gid); });
}
int GWENHYWFAR_CB OnClose(GWEN_CRYPT_TOKEN* t, int /*abandon*/, uint32_t /*gid*/) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->Close(); });
}
int GWENHYWFAR_CB OnGetContextIdList(GWEN_CRYPT_TOKEN* t, uint32_t* ids, uint32_t* count, uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->GetContextIdList(ids, count, gid); });
}
const GWEN_CRYPT_TOKEN_CONTEXT* GWENHYWFAR_CB OnGetContext(GWEN_CRYPT_TOKEN* t, uint32_t id, uint32_t gid) {
  return Guarded<const GWEN_CRYPT_TOKEN_CONTEXT*>(nullptr, [&] { return Self(t)->GetContext(id, gid); });
}
int GWENHYWFAR_CB OnSetContext(GWEN_CRYPT_TOKEN* t, uint32_t id, const GWEN_CRYPT_TOKEN_CONTEXT* context,
                               uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->SetContext(id, context, gid); });
}
int GWENHYWFAR_CB OnGetKeyIdList(GWEN_CRYPT_TOKEN* t, uint32_t* ids, uint32_t* count, uint32_t /*gid*/) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->GetKeyIdList(ids, count); });
}
const GWEN_CRYPT_TOKEN_KEYINFO* GWENHYWFAR_CB OnGetKeyInfo(GWEN_CRYPT_TOKEN* t, uint32_t id,
                                                           uint32_t /*flags*/, uint32_t gid) {
  return Guarded<const GWEN_CRYPT_TOKEN_KEYINFO*>(nullptr, [&] { return Self(t)->GetKeyInfo(id, gid); });
}
int GWENHYWFAR_CB OnSetKeyInfo(GWEN_CRYPT_TOKEN* t, uint32_t id, const GWEN_CRYPT_TOKEN_KEYINFO* info,
                               uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->SetKeyInfo(id, info, gid); });
}
// The padding algorithm is ignored: the session gets just the key id and the hash value.
int GWENHYWFAR_CB OnSign(GWEN_CRYPT_TOKEN* t, uint32_t keyId, GWEN_CRYPT_PADDALGO* /*padding*/,
                         const uint8_t* in, uint32_t inLength, uint8_t* signature, uint32_t* signatureLength,
                         uint32_t* counter, uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] {
    return Self(t)->Sign(keyId, in, inLength, signature, signatureLength, counter, gid);
  });
}
// The counter is not checked against the signature; only the hash value, the signature and the key
// id go on to the session.
int GWENHYWFAR_CB OnVerify(GWEN_CRYPT_TOKEN* t, uint32_t keyId, GWEN_CRYPT_PADDALGO* /*padding*/,
                           const uint8_t* in, uint32_t inLength, const uint8_t* signature,
                           uint32_t signatureLength, uint32_t /*counter*/, uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC,
                 [&] { return Self(t)->Verify(keyId, in, inLength, signature, signatureLength, gid); });
}
int GWENHYWFAR_CB OnEncipher(GWEN_CRYPT_TOKEN* t, uint32_t keyId, GWEN_CRYPT_PADDALGO* /*padding*/,
                             const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength,
                             uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC,
                 [&] { return Self(t)->Encipher(keyId, in, inLength, out, outLength, gid); });
}
int GWENHYWFAR_CB OnDecipher(GWEN_CRYPT_TOKEN* t, uint32_t keyId, GWEN_CRYPT_PADDALGO* /*padding*/,
                             const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength,
                             uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC,
                 [&] { return Self(t)->Decipher(keyId, in, inLength, out, outLength, gid); });
}
// The requested algorithm is ignored, as the session's key generation takes nothing but the key
// id.
int GWENHYWFAR_CB OnGenerateKey(GWEN_CRYPT_TOKEN* t, uint32_t keyId, const GWEN_CRYPT_CRYPTALGO* /*algo*/,
                                uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->GenerateKey(keyId, gid); });
}
int GWENHYWFAR_CB OnChangePin(GWEN_CRYPT_TOKEN* t, int admin, uint32_t gid) {
  return Guarded(GWEN_ERROR_GENERIC, [&] { return Self(t)->ChangePin(admin, gid); });
}

// A PIN as gwenhywfar's GUI hands it over, wiped when the call ends.
class PinBuffer {
public:
  PinBuffer() = default;
  // Not copyable, so that no second buffer with the PIN comes into being unnoticed.
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  // OPENSSL_cleanse rather than memset, which the compiler may drop for a buffer that is about to
  // die.
  ~PinBuffer() { OPENSSL_cleanse(buffer_, sizeof buffer_); }

  // Asks for 4 to 64 characters; the 65th byte is left for the terminating zero. A result other
  // than 0 is gwenhywfar's error code and is returned to the host as it is.
  int Ask(uint32_t flags, const std::string& token, const char* title, const char* text, uint32_t gid) {
    return GWEN_Gui_GetPassword(flags, token.c_str(), title, text, buffer_, 4, sizeof buffer_ - 1,
                                GWEN_Gui_PasswordMethod_Text, nullptr, gid);
  }
  crypto::SecureString Pin() const { return crypto::SecureString(buffer_, strnlen(buffer_, sizeof buffer_)); }
  // Points into the buffer, so it must not be used after the PinBuffer is gone.
  const char* Text() const { return buffer_; }

private:
  char buffer_[65] = {};
};

// Follows gwenhywfar's two-call pattern: with null ids only the number of entries is returned, so
// that the caller can allocate and call again. With ids, count must hold the capacity on entry and
// holds the number written on return.
template <typename Id> int CopyIds(const std::vector<Id>& list, uint32_t* ids, uint32_t* count) {
  if (!count)
    return GWEN_ERROR_INVALID;
  if (ids) {
    // With room for 2 ids and a list of 4, nothing is copied and count keeps its 2.
    if (*count < list.size())
      return GWEN_ERROR_BUFFER_OVERFLOW;
    std::copy(list.begin(), list.end(), ids);
  }
  *count = static_cast<uint32_t>(list.size());
  return 0;
}

// outLength is the buffer's size on entry and the number of bytes written on return. When the
// bytes do not fit, neither the buffer nor the length is touched.
template <typename Container> int CopyOut(const Container& bytes, uint8_t* out, uint32_t* outLength) {
  if (!out || !outLength)
    return GWEN_ERROR_INVALID;
  if (bytes.size() > *outLength)
    return GWEN_ERROR_BUFFER_OVERFLOW;
  std::copy(bytes.begin(), bytes.end(), out);
  *outLength = static_cast<uint32_t>(bytes.size());
  return 0;
}

} // namespace

// Builds the gwenhywfar token and its CardToken and connects the two. The card is not touched
// here; that waits for Open, so a token can be created without a reader being present.
GWEN_CRYPT_TOKEN* CardToken::Create(const char* typeName, const char* tokenName) {
  OpenTokenLog();
  GWEN_CRYPT_TOKEN* token = GWEN_Crypt_Token_new(GWEN_Crypt_Token_Device_Card, typeName, tokenName);
  auto* self = new CardToken(token);
  // From here on the token owns self and deletes it through FreeData. The callbacks registered
  // below depend on this entry, since Self looks it up.
  GWEN_CRYPT_TOKEN__INHERIT_SETDATA(token, "ZevCardToken", InheritId(), self, FreeData);
  GWEN_Crypt_Token_SetOpenFn(token, OnOpen);
  GWEN_Crypt_Token_SetCloseFn(token, OnClose);
  GWEN_Crypt_Token_SetGetContextIdListFn(token, OnGetContextIdList);
  GWEN_Crypt_Token_SetGetContextFn(token, OnGetContext);
  GWEN_Crypt_Token_SetSetContextFn(token, OnSetContext);
  GWEN_Crypt_Token_SetGetKeyIdListFn(token, OnGetKeyIdList);
  GWEN_Crypt_Token_SetGetKeyInfoFn(token, OnGetKeyInfo);
  GWEN_Crypt_Token_SetSetKeyInfoFn(token, OnSetKeyInfo);
  GWEN_Crypt_Token_SetSignFn(token, OnSign);
  GWEN_Crypt_Token_SetVerifyFn(token, OnVerify);
  GWEN_Crypt_Token_SetEncipherFn(token, OnEncipher);
  GWEN_Crypt_Token_SetDecipherFn(token, OnDecipher);
  GWEN_Crypt_Token_SetGenerateKeyFn(token, OnGenerateKey);
  // gwenhywfar 5.10 exports no setter for the activation of a key: GWEN_Crypt_Token_ActivateKey
  // stays unsupported for plugins, whatever the card allows.
  GWEN_Crypt_Token_SetChangePinFn(token, OnChangePin);
  // Tells gwenhywfar that the signature counter is kept by the token itself; Sign hands out its
  // value, and ReadKeyInfo puts it into the info of the customer's signature key.
  GWEN_Crypt_Token_AddFlags(token, GWEN_CRYPT_TOKEN_FLAGS_MANAGES_SIGNSEQ);
  return token;
}

CardToken::~CardToken() = default;

// Read from gwenhywfar on every call instead of being stored, because FindReader may set the name
// during Open. A missing name becomes the empty string.
std::string CardToken::TokenName() const {
  const char* name = GWEN_Crypt_Token_GetTokenName(token_);
  return name ? name : "";
}

std::string CardToken::PinToken() const {
  // The name under which a GUI keeps or a PIN file gives the PIN: letters, digits and '_' only,
  // so that it can stand as a variable name in gwenhywfar's PIN files.
  std::string name = TokenName();
  if (name.empty())
    name = "card";
  // The token name "Reader 0" gives "PIN_zevsecurity_Reader_0", and an empty one
  // "PIN_zevsecurity_card". The cast is needed because isalnum is undefined for negative char
  // values, which the bytes of an umlaut can be.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return "PIN_zevsecurity_" + name;
}

// Logs the text, shows it to the user and returns the code unchanged, so that callers can report
// and leave in a single return statement.
int CardToken::Report(int code, const std::string& text, uint32_t gid) const {
  GWEN_Logger_Log(kLogDomain, GWEN_LoggerLevel_Error, text.c_str());
  // The text goes in as an argument, not as the format, so that a percent sign in a module message
  // or reader name is printed as it is.
  GWEN_Gui_ShowError("ZEVSecurityICC", "%s", text.c_str());
  (void)gid;
  return code;
}

int CardToken::Report(const ModuleError& error, uint32_t gid) const {
  return Report(GwenErrorOf(error.Code()), error.Description(), gid);
}

// Finds the reader, starts the session and logs in, first on the reader's keypad and, if that is
// not offered, with a PIN from the GUI. The failures handled here reset session_, so that later
// calls see a closed token and not a session without login.
int CardToken::Open(uint32_t gid) {
  // Opening an open token does nothing, so the PIN is not asked a second time.
  if (session_)
    return 0;
  try {
    std::string reader;
    // Has to come before the session: the probe takes the card for itself and has released it
    // again when it returns.
    if (const int rc = FindReader(reader, gid))
      return rc;
    session_ = std::make_unique<ModuleSession>(reader);
    switch (session_->AuthenticateOnKeypad("")) {
    case ModuleSession::Keypad::LoggedIn:
      keypad_ = true;
      break;
    // A refusal at the keypad ends the attempt; it does not fall back to asking for the PIN on the
    // screen.
    case ModuleSession::Keypad::Refused:
      session_.reset();
      return Report(GWEN_ERROR_USER_ABORTED, "Die PIN-Eingabe am Chipkartenleser wurde abgebrochen.", gid);
    case ModuleSession::Keypad::NotOffered:
      // Remembered for ChangePin, which must take the new PIN the same way as the login took the
      // old one.
      keypad_ = false;
      if (const int rc = LoginWithPin(gid)) {
        session_.reset();
        return rc;
      }
      break;
    }
    // 0 stands for an unknown contact. The first SelectContact with a real slot then differs from
    // it and writes the index.
    currentSlot_ = DecimalOf(session_->Parameter(kParameterContactIndex)).value_or(0);
    return 0;
  } catch (const ModuleError& error) {
    session_.reset();
    return Report(error, gid);
  }
}

// The token name decides how the reader is found. A name that is not a card number is taken as the
// reader's name without probing; an empty name accepts the card that is found and takes over its
// number; a card number must match the card in the reader.
int CardToken::FindReader(std::string& reader, uint32_t gid) {
  const std::string name = TokenName();
  if (!name.empty() && !IsCardNumber(name)) {
    reader = name;
    return 0;
  }
  // The card is found by its number before the PIN is asked, in the reader the banking component
  // picks: a PIN is never typed for a card the user did not mean.
  const ProbedCard card = ProbeCard("");
  if (card.kind.empty())
    return Report(GWEN_ERROR_NOT_SUPPORTED,
                  "Die Chipkarte im Leser \"" + card.reader + "\" ist keine Karte des Sicherheitsmoduls.",
                  gid);
  // Naming the token after the card also gives PinToken a name of its own for this card, since
  // LoginWithPin runs after this.
  if (name.empty())
    GWEN_Crypt_Token_SetTokenName(token_, card.number.c_str());
  else if (!SameCardNumber(name, card.number))
    return Report(GWEN_ERROR_BAD_NAME,
                  "Im Leser \"" + card.reader + "\" steckt die Chipkarte " + card.number +
                      ", nicht die Chipkarte " + name +
                      " dieses Benutzers. Bitte stecken Sie die richtige Karte ein.",
                  gid);
  GWEN_Crypt_Token_SetFriendlyName(token_, (card.kind + "-Chipkarte " + card.number).c_str());
  // The session is opened on the very reader in which the probe saw the card, instead of letting
  // the component choose once more.
  reader = card.reader;
  return 0;
}

// Asks the GUI for the PIN and presents it through the session. Module errors pass through to
// Open, which closes the session and reports them; a PIN that is merely not accepted is reported
// here.
int CardToken::LoginWithPin(uint32_t gid) {
  PinBuffer pin;
  const std::string token = PinToken();
  if (const int rc = pin.Ask(GWEN_GUI_INPUT_FLAGS_NUMERIC, token, "Chipkarten-PIN",
                             "Bitte geben Sie die PIN Ihrer Chipkarte ein.", gid))
    return rc;
  bool accepted = false;
  try {
    accepted = session_->Authenticate("", pin.Pin());
  } catch (const ModuleError& error) {
    // A count of remaining tries means that the card rejected the PIN, so the GUI is told not to
    // reuse it. Other errors, such as a lost card, say nothing about the PIN and leave its status
    // alone.
    if (PinTriesLeft(error.Code()) >= 0)
      GWEN_Gui_SetPasswordStatus(token.c_str(), pin.Text(), GWEN_Gui_PasswordStatus_Bad, gid);
    throw;
  }
  if (!accepted) {
    GWEN_Gui_SetPasswordStatus(token.c_str(), pin.Text(), GWEN_Gui_PasswordStatus_Bad, gid);
    return Report(GWEN_ERROR_BAD_PIN, "Die Chipkarte hat die PIN nicht angenommen.", gid);
  }
  return 0;
}

// Marks the cached data as stale without deleting it. The objects in contexts_ and keyInfos_ stay,
// because the host may still hold pointers to them; the next read refills them in place.
void CardToken::Forget() {
  contextsLoaded_ = false;
  freshKeys_.clear();
  signatureBytes_.clear();
}

// Ends the session and drops the cached objects, which makes the pointers from GetContext and
// GetKeyInfo invalid. Safe to call on a closed token, where there is nothing left to reset.
int CardToken::Close() {
  // Contexts and key infos handed out stay valid until the token is closed.
  session_.reset();
  contexts_.clear();
  contextIds_.clear();
  keyInfos_.clear();
  Forget();
  keypad_ = false;
  currentSlot_ = 0;
  return 0;
}

// Switches the module to another contact of the card. A slot of 0 or less means unknown and is
// ignored. Key data depends on the contact, so the key caches are dropped, while the contexts
// cover all slots and stay.
void CardToken::SelectContact(long slot) {
  if (slot == currentSlot_ || slot <= 0)
    return;
  session_->SetParameter(kParameterContactIndex, std::to_string(slot));
  // Set after the module took the index, so that a failed write leaves the old slot noted here.
  currentSlot_ = slot;
  freshKeys_.clear();
  signatureBytes_.clear();
}

// Walks through the card's contacts once and builds a context for each one in use, with the slot
// number as its id. The selected contact changes on the way, as the module reads parameters and
// keys for the selected contact only.
void CardToken::LoadContexts() {
  if (contextsLoaded_)
    return;
  const long start = currentSlot_;
  const long capacity = DecimalOf(session_->Parameter(kParameterContactCapacity)).value_or(0);
  std::vector<long> slots;
  for (long slot = 1; slot <= capacity; ++slot)
    slots.push_back(slot);
  // A card that states no capacity is treated as having just the contact that is selected now.
  if (slots.empty() && start > 0)
    slots.push_back(start);
  // Emptied before the walk so that slots that are no longer in use drop out of the list, even
  // though their old objects remain in contexts_.
  contextIds_.clear();
  for (const long slot : slots) {
    SelectContact(slot);
    const auto bank = session_->Parameter(kParameterBankCode);
    const auto user = session_->Parameter(kParameterUserId);
    // A contact counts as used when it has both a bank code and a user ID. With a capacity of 5
    // and only slots 1 and 3 filled, the ids are 1 and 3.
    if (!bank || bank->empty() || !user || user->empty())
      continue;
    ContextPtr context(GWEN_Crypt_Token_Context_new());
    GWEN_Crypt_Token_Context_SetId(context.get(), static_cast<uint32_t>(slot));
    // Parameters the module does not give are left unset in the context, so the getter later
    // returns null for them and not an empty text.
    for (const ContactField& field : kContactFields)
      if (const auto value = session_->Parameter(field.parameter))
        field.set(context.get(), value->c_str());
    // An unreadable or missing service compares unequal to 2, and the context then gets no port.
    if (DecimalOf(session_->Parameter(kParameterCommunicationsService)) == 2)
      GWEN_Crypt_Token_Context_SetPort(context.get(), kHbciTcpPort);
    // The key ids are the same for every contact; which actual keys they mean depends on the
    // contact that is selected.
    GWEN_Crypt_Token_Context_SetSignKeyId(context.get(), kKeyCustomerSignature);
    GWEN_Crypt_Token_Context_SetDecipherKeyId(context.get(), kKeyCustomerDecipher);
    GWEN_Crypt_Token_Context_SetVerifyKeyId(context.get(), kKeyBankSignature);
    GWEN_Crypt_Token_Context_SetEncipherKeyId(context.get(), kKeyBankEncipher);
    for (const CustomerKey& key : kCustomerKeys) {
      const long state =
          DecimalOf(session_->KeyAttribute(key.id, kKeyAttributeState)).value_or(kKeyStateNone);
      if (state == 8 || state == 0)
        continue;
      key.setNumber(
          context.get(),
          static_cast<uint32_t>(DecimalOf(session_->KeyAttribute(key.id, kKeyAttributeNumber)).value_or(0)));
      key.setVersion(
          context.get(),
          static_cast<uint32_t>(DecimalOf(session_->KeyAttribute(key.id, kKeyAttributeVersion)).value_or(0)));
    }
    if (const auto cid = session_->Parameter(kParameterCid))
      GWEN_Crypt_Token_Context_SetCid(context.get(), reinterpret_cast<const uint8_t*>(cid->data()),
                                      static_cast<uint32_t>(cid->size()));
    const auto id = static_cast<uint32_t>(slot);
    // A context already handed out is overwritten in place, so that the host's pointer stays valid
    // and shows the new values.
    if (auto known = contexts_.find(id); known != contexts_.end())
      GWEN_Crypt_Token_Context_copy(known->second.get(), context.get());
    else
      contexts_.emplace(id, std::move(context));
    contextIds_.push_back(id);
  }
  // Goes back to the contact selected before the walk, because signing and key reads that follow
  // work on the selected one.
  SelectContact(start);
  // Set last: if the module throws during the walk, the next call starts over instead of using a
  // half-filled list.
  contextsLoaded_ = true;
}

// Passing null ids returns just the count, but still reads the card if the contexts are stale.
int CardToken::GetContextIdList(uint32_t* ids, uint32_t* count, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  try {
    LoadContexts();
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
  return CopyIds(contextIds_, ids, count);
}

// Returns a pointer that stays owned by the token and is valid until Close.
const GWEN_CRYPT_TOKEN_CONTEXT* CardToken::GetContext(uint32_t id, uint32_t gid) {
  if (!session_)
    return nullptr;
  try {
    LoadContexts();
  } catch (const ModuleError& error) {
    Report(error, gid);
    return nullptr;
  }
  // Checked against contextIds_ and not contexts_, which may still hold a context for a slot that
  // has since been emptied. An id in the list has its entry in the map, so at() below does not
  // throw.
  if (std::find(contextIds_.begin(), contextIds_.end(), id) == contextIds_.end())
    return nullptr;
  return contexts_.at(id).get();
}

// Writes the contact fields of a context to the slot with that id. Ports and key references are
// not written, and a module error midway leaves the fields written so far on the card. The slot
// stays selected afterwards, so keys and signatures then belong to this contact.
int CardToken::SetContext(uint32_t id, const GWEN_CRYPT_TOKEN_CONTEXT* context, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  if (!context)
    return GWEN_ERROR_INVALID;
  try {
    const long capacity = DecimalOf(session_->Parameter(kParameterContactCapacity)).value_or(0);
    // With a capacity of 5 the ids 1 to 5 are allowed. Without a stated capacity only the selected
    // contact can be written, matching the fallback in LoadContexts.
    const bool inRange = capacity > 0 ? id >= 1 && id <= static_cast<uint32_t>(capacity)
                                      : static_cast<long>(id) == currentSlot_;
    if (!inRange)
      return Report(GWEN_ERROR_INVALID,
                    "Die Chipkarte hat keinen Kontakt mit der Nummer " + std::to_string(id) + ".", gid);
    // Every text is checked before the first one is written.
    std::vector<std::pair<const char*, std::string>> values;
    for (const ContactField& field : kContactFields) {
      const char* value = field.get(context);
      // The bank code appears twice in kContactFields. The first non-null value wins: the service
      // ID if set, otherwise the peer ID.
      const bool written = std::any_of(values.begin(), values.end(), [&](const auto& entry) {
        return std::strcmp(entry.first, field.parameter) == 0;
      });
      if (!value || written)
        continue;
      if (!CardStorable(value))
        return Report(GWEN_ERROR_INVALID,
                      std::string("Der Wert für ") + field.parameter +
                          " enthält Zeichen, die die Chipkarte nicht speichern kann.",
                      gid);
      values.emplace_back(field.parameter, value);
    }
    SelectContact(static_cast<long>(id));
    // Done before the writes, so that the caches are stale even if one of the writes fails and
    // leaves the contact partly changed.
    Forget();
    for (const auto& [name, value] : values)
      session_->SetParameter(name, value);
    return 0;
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
}

// Needs no open session, as the list is fixed and does not depend on which keys the card holds.
int CardToken::GetKeyIdList(uint32_t* ids, uint32_t* count) {
  return CopyIds(std::vector<uint32_t>(kKeyIds.begin(), kKeyIds.end()), ids, count);
}

// Reads a key's attributes from the card into a new info. The flags grow along with the data, so
// the host can tell a missing value from a zero. Module errors go to the caller, except those from
// reading the modulus.
CardToken::KeyInfoPtr CardToken::ReadKeyInfo(uint32_t id) {
  // The id must be one of kKeyUses, since the result is dereferenced unchecked; GetKeyInfo makes
  // sure of that.
  const KeyUse& use = *std::find_if(std::begin(kKeyUses), std::end(kKeyUses),
                                    [id](const KeyUse& key) { return key.id == id; });
  const long state = DecimalOf(session_->KeyAttribute(id, kKeyAttributeState)).value_or(kKeyStateNone);
  const bool present = state != 8 && state != 0;
  Bytes modulus;
  if (present) {
    try {
      if (const auto hex = session_->KeyAttribute(id, kKeyAttributeModulus))
        modulus = FromHex(*hex).value_or(Bytes());
    } catch (const ModuleError&) {
      // A key the card lists but does not show: its info goes without a modulus.
    }
  }
  // The size is given in bytes: a modulus of 256 hex digits makes 128. It is 0 when the modulus
  // could not be read.
  KeyInfoPtr info(
      GWEN_Crypt_Token_KeyInfo_new(id, GWEN_Crypt_CryptAlgoId_Rsa, static_cast<int>(modulus.size())));
  const std::string description = std::string(use.name) + " (" + StateName(state) + ")";
  GWEN_Crypt_Token_KeyInfo_SetKeyDescr(info.get(), description.c_str());
  uint32_t flags = GWEN_CRYPT_TOKEN_KEYFLAGS_HASACTIONFLAGS | use.actions;
  if (present) {
    GWEN_Crypt_Token_KeyInfo_SetKeyNumber(
        info.get(),
        static_cast<uint32_t>(DecimalOf(session_->KeyAttribute(id, kKeyAttributeNumber)).value_or(0)));
    GWEN_Crypt_Token_KeyInfo_SetKeyVersion(
        info.get(),
        static_cast<uint32_t>(DecimalOf(session_->KeyAttribute(id, kKeyAttributeVersion)).value_or(0)));
    flags |= GWEN_CRYPT_TOKEN_KEYFLAGS_HASKEYNUMBER | GWEN_CRYPT_TOKEN_KEYFLAGS_HASKEYVERSION;
    if (const auto type = DecimalOf(session_->KeyAttribute(id, kKeyAttributeCertificateType)))
      GWEN_Crypt_Token_KeyInfo_SetCertType(info.get(), static_cast<uint8_t>(*type));
  }
  // The exponent is set together with the modulus, as it would be of no use alone.
  if (!modulus.empty()) {
    GWEN_Crypt_Token_KeyInfo_SetModulus(info.get(), modulus.data(), static_cast<uint32_t>(modulus.size()));
    GWEN_Crypt_Token_KeyInfo_SetExponent(info.get(), kExponent65537, sizeof kExponent65537);
    flags |= GWEN_CRYPT_TOKEN_KEYFLAGS_HASMODULUS | GWEN_CRYPT_TOKEN_KEYFLAGS_HASEXPONENT;
  }
  // The signature counter belongs to the customer's signature key, the only one here that makes
  // signatures on the card.
  if (id == kKeyCustomerSignature) {
    if (const auto counter = DecimalOf(session_->Parameter(kParameterSignatureId))) {
      GWEN_Crypt_Token_KeyInfo_SetSignCounter(info.get(), static_cast<uint32_t>(*counter));
      flags |= GWEN_CRYPT_TOKEN_KEYFLAGS_HASSIGNCOUNTER;
    }
  }
  GWEN_Crypt_Token_KeyInfo_SetFlags(info.get(), flags);
  return info;
}

// Returns the cached info while its id is in freshKeys_ and reads the key again otherwise. Null
// means a closed token, an id outside kKeyIds or a failed read, which has then been reported.
const GWEN_CRYPT_TOKEN_KEYINFO* CardToken::GetKeyInfo(uint32_t id, uint32_t gid) {
  if (!session_ || std::find(kKeyIds.begin(), kKeyIds.end(), id) == kKeyIds.end())
    return nullptr;
  auto known = keyInfos_.find(id);
  if (known != keyInfos_.end() && freshKeys_.count(id))
    return known->second.get();
  KeyInfoPtr info;
  try {
    info = ReadKeyInfo(id);
  } catch (const ModuleError& error) {
    Report(error, gid);
    return nullptr;
  }
  // Marked as fresh after a successful read only, so a failed one is tried again on the next call.
  freshKeys_.insert(id);
  // An info already handed out is updated in place, for the same reason as the contexts: the host
  // may still hold the pointer.
  if (known != keyInfos_.end()) {
    GWEN_Crypt_Token_KeyInfo_copy(known->second.get(), info.get());
    return known->second.get();
  }
  return keyInfos_.emplace(id, std::move(info)).first->second.get();
}

// Imports a public key of the bank into the selected contact. All values are checked before the
// module is called, so a refused key changes nothing on the card.
int CardToken::SetKeyInfo(uint32_t id, const GWEN_CRYPT_TOKEN_KEYINFO* info, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  if (!info)
    return GWEN_ERROR_INVALID;
  if (id != kKeyBankSignature && id != kKeyBankEncipher)
    return Report(
        GWEN_ERROR_NOT_SUPPORTED,
        "Auf die Chipkarte lassen sich nur die öffentlichen Schlüssel der Bank (145, 150) einspielen.", gid);
  const uint32_t flags = GWEN_Crypt_Token_KeyInfo_GetFlags(info);
  const uint8_t* modulus = GWEN_Crypt_Token_KeyInfo_GetModulusData(info);
  const uint32_t modulusLength = GWEN_Crypt_Token_KeyInfo_GetModulusLen(info);
  if (!(flags & GWEN_CRYPT_TOKEN_KEYFLAGS_HASMODULUS) || !modulus || modulusLength == 0)
    return Report(GWEN_ERROR_INVALID, "Der Schlüssel der Bank hat keinen Modulus.", gid);
  const uint8_t* exponent = GWEN_Crypt_Token_KeyInfo_GetExponentData(info);
  const uint32_t exponentLength = GWEN_Crypt_Token_KeyInfo_GetExponentLen(info);
  // A key without an exponent is accepted and taken to use 65537; one that states a different
  // exponent is refused, because the import passes on no exponent and the mismatch would go
  // unnoticed.
  if ((flags & GWEN_CRYPT_TOKEN_KEYFLAGS_HASEXPONENT) && exponent && exponentLength > 0 &&
      !IsExponent65537(exponent, exponentLength))
    return Report(GWEN_ERROR_INVALID,
                  "Das Sicherheitsmodul arbeitet nur mit dem öffentlichen Exponenten 65537.", gid);
  // Number and version default to 1 when the info does not carry them.
  const uint32_t number =
      (flags & GWEN_CRYPT_TOKEN_KEYFLAGS_HASKEYNUMBER) ? GWEN_Crypt_Token_KeyInfo_GetKeyNumber(info) : 1;
  const uint32_t version =
      (flags & GWEN_CRYPT_TOKEN_KEYFLAGS_HASKEYVERSION) ? GWEN_Crypt_Token_KeyInfo_GetKeyVersion(info) : 1;
  if (number > 999 || version > 999)
    return Report(GWEN_ERROR_INVALID, "Schlüsselnummer und -version dürfen höchstens 999 sein.", gid);
  try {
    session_->ImportPublicKey(static_cast<LONG>(id), static_cast<LONG>(number), static_cast<LONG>(version),
                              ToHex(modulus, modulusLength));
  } catch (const ModuleError& error) {
    // After a failed import the state of the key on the card is uncertain, so it is read again on
    // next use, just as after a successful one.
    freshKeys_.erase(id);
    return Report(error, gid);
  }
  freshKeys_.erase(id);
  return 0;
}

// Signs a 20-byte hash value on the card and returns the signature and the card's signature
// counter. Arguments and buffer size are checked first, because a signature uses up a counter
// value that cannot be taken back.
int CardToken::Sign(uint32_t keyId, const uint8_t* digest, uint32_t digestLength, uint8_t* signature,
                    uint32_t* signatureLength, uint32_t* sequenceCounter, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  if (!digest || digestLength != 20)
    return Report(GWEN_ERROR_INVALID, "Die Chipkarte signiert nur Hashwerte von 20 Bytes.", gid);
  if (!signature || !signatureLength)
    return GWEN_ERROR_INVALID;
  // Checked before the card signs: a signature that does not fit would be lost with the counter
  // already advanced.
  const std::size_t needed = SignatureBytes(keyId, gid);
  // A modulus of 128 bytes needs a buffer of 128; one of 96 is turned down here. When the size is
  // unknown, needed is 0 and the check lets the call through.
  if (*signatureLength < needed) {
    GWEN_Logger_Log(
        kLogDomain, GWEN_LoggerLevel_Error,
        ("Der Puffer für die Signatur ist zu klein: " + std::to_string(needed) + " Bytes nötig.").c_str());
    return GWEN_ERROR_BUFFER_OVERFLOW;
  }
  try {
    const auto bytes =
        FromHex(session_->SignMessageDigest(static_cast<LONG>(keyId), ToHex(digest, digestLength)));
    // The key info contains the signature counter, which has now moved on. The key is marked as
    // stale before the result is checked, since the counter may have advanced even if the
    // signature is unusable.
    freshKeys_.erase(kKeyCustomerSignature);
    if (!bytes || bytes->empty())
      return Report(GWEN_ERROR_BAD_DATA, "Das Sicherheitsmodul hat keine gültige Signatur geliefert.", gid);
    // The counter after the signature: the number the card gave this one.
    if (sequenceCounter)
      *sequenceCounter =
          static_cast<uint32_t>(DecimalOf(session_->Parameter(kParameterSignatureId)).value_or(0));
    // Checks the size once more, which matters for keys whose modulus length was not known
    // beforehand.
    return CopyOut(*bytes, signature, signatureLength);
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
}

// An RSA signature is as long as the modulus, so its length comes from the key info. It is cached
// apart from freshKeys_, because Sign marks the signature key as stale each time and would
// otherwise read the whole key again before the next signature.
std::size_t CardToken::SignatureBytes(uint32_t keyId, uint32_t gid) {
  if (const auto known = signatureBytes_.find(keyId); known != signatureBytes_.end())
    return known->second;
  // A key whose modulus the card does not show is left to the copy's own check.
  const GWEN_CRYPT_TOKEN_KEYINFO* info = GetKeyInfo(keyId, gid);
  const std::size_t bytes = info ? GWEN_Crypt_Token_KeyInfo_GetModulusLen(info) : 0;
  // An unknown length is cached as 0 as well, until a change of contact or Forget clears the map.
  signatureBytes_[keyId] = bytes;
  return bytes;
}

// Has the module check a signature over a 20-byte hash value. Returns 0 if it matches,
// GWEN_ERROR_VERIFY if it does not, and another error if the check could not be made.
int CardToken::Verify(uint32_t keyId, const uint8_t* digest, uint32_t digestLength, const uint8_t* signature,
                      uint32_t signatureLength, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  if (!digest || digestLength != 20 || !signature || signatureLength == 0)
    return Report(GWEN_ERROR_INVALID, "Geprüft werden nur Signaturen über Hashwerte von 20 Bytes.", gid);
  try {
    if (session_->VerifySignature(static_cast<LONG>(keyId), ToHex(digest, digestLength),
                                  ToHex(signature, signatureLength)))
      return 0;
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
  // A signature that does not match is logged but not shown to the user; the host learns of it
  // from the return value and decides what to do.
  GWEN_Logger_Log(kLogDomain, GWEN_LoggerLevel_Notice, "Die Signatur der Bank passt nicht zum Hashwert.");
  return GWEN_ERROR_VERIFY;
}

// Encrypts a session key of exactly 16 bytes for the given key and writes the cryptogram to out. A
// shorter or longer input is refused before the module is called.
int CardToken::Encipher(uint32_t keyId, const uint8_t* in, uint32_t inLength, uint8_t* out,
                        uint32_t* outLength, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  if (!in || inLength != kSessionKeyBytes)
    return Report(GWEN_ERROR_INVALID, "Verschlüsselt werden nur Sitzungsschlüssel von 16 Bytes.", gid);
  try {
    // The plain session key goes through SecretToHex; the resulting cryptogram is no secret and
    // uses the ordinary conversion.
    const auto bytes =
        FromHex(session_->EncryptSessionKey(static_cast<LONG>(keyId), SecretToHex(in, inLength)));
    if (!bytes || bytes->empty())
      return Report(GWEN_ERROR_BAD_DATA, "Das Sicherheitsmodul hat kein gültiges Kryptogramm geliefert.",
                    gid);
    return CopyOut(*bytes, out, outLength);
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
}

// Decrypts a session key on the card and strips the padding in front of it. The input length is
// not fixed, as it depends on the size of the key; the module judges whether it fits.
int CardToken::Decipher(uint32_t keyId, const uint8_t* in, uint32_t inLength, uint8_t* out,
                        uint32_t* outLength, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  if (!in || inLength == 0)
    return GWEN_ERROR_INVALID;
  try {
    // Here the secret is the result, so the conversions are the other way round from Encipher.
    auto bytes = SecretFromHex(session_->DecryptSessionKey(static_cast<LONG>(keyId), ToHex(in, inLength)));
    if (!bytes || bytes->empty())
      return Report(GWEN_ERROR_BAD_DATA,
                    "Das Sicherheitsmodul hat keinen gültigen Sitzungsschlüssel geliefert.", gid);
    // Some card kinds give the session key right-aligned in the zero-padded block.
    const auto zeros =
        std::find_if(bytes->begin(), bytes->end(), [](uint8_t b) { return b != 0; }) - bytes->begin();
    // Removes leading zeros but keeps at least 16 bytes, so that a key that itself starts with a
    // zero survives. In a 128-byte block, 112 bytes are padding: if the key begins with one zero
    // byte, zeros is 113 and drop is min(113, 112) = 112.
    const auto drop =
        std::min<std::ptrdiff_t>(zeros, static_cast<std::ptrdiff_t>(bytes->size()) - kSessionKeyBytes);
    // Results of 16 bytes give 0 and shorter ones a negative number; both are passed on unchanged.
    if (drop > 0)
      bytes->erase(bytes->begin(), bytes->begin() + drop);
    return CopyOut(*bytes, out, outLength);
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
}

// Has the card generate a new key pair for the given id in the selected contact.
int CardToken::GenerateKey(uint32_t keyId, uint32_t gid) {
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  try {
    session_->GeneratePrivateKey(static_cast<LONG>(keyId));
    // Contexts name the number and version of the customer's keys, so they become stale along with
    // the key infos and signature lengths.
    Forget();
    return 0;
  } catch (const ModuleError& error) {
    // An attempt that failed may still have changed the key on the card, so nothing cached before
    // it is relied on.
    Forget();
    return Report(error, gid);
  }
}

// Changes the card's PIN the way the login took it: on the reader's keypad, or through the GUI.
// The old PIN is not asked for here.
int CardToken::ChangePin(int admin, uint32_t gid) {
  if (admin)
    return Report(GWEN_ERROR_NOT_SUPPORTED, "Eine Admin-PIN hat diese Chipkarte nicht.", gid);
  if (!session_)
    return GWEN_ERROR_NOT_OPEN;
  try {
    // A null PIN makes the session take it from the keypad; a false result then means that the
    // user cancelled.
    if (keypad_) {
      if (!session_->ChangePin(nullptr))
        return Report(GWEN_ERROR_USER_ABORTED, "Die PIN-Änderung am Chipkartenleser wurde abgebrochen.", gid);
    } else {
      PinBuffer pin;
      // The suffix gives the new PIN a name of its own, so that a GUI that keeps PINs does not
      // answer this question with the old one. The user has to enter it twice.
      if (const int rc = pin.Ask(GWEN_GUI_INPUT_FLAGS_NUMERIC | GWEN_GUI_INPUT_FLAGS_CONFIRM |
                                     GWEN_GUI_INPUT_FLAGS_DIRECT,
                                 PinToken() + "_new", "Neue Chipkarten-PIN",
                                 "Bitte geben Sie die neue PIN Ihrer Chipkarte ein.", gid))
        return rc;
      const crypto::SecureString newPin = pin.Pin();
      session_->ChangePin(&newPin);
    }
  } catch (const ModuleError& error) {
    return Report(error, gid);
  }
  // The old PIN is no longer valid; a GUI that keeps PINs must not offer it again.
  GWEN_Gui_SetPasswordStatus(PinToken().c_str(), nullptr, GWEN_Gui_PasswordStatus_Remove, gid);
  return 0;
}

} // namespace zev::hosts::aqbanking
