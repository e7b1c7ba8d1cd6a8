/*
 * Plays both the card holder and the bank against the security module, so that each cryptographic
 * result is checked by software outside the card. CreateCard writes the image, Authenticate opens
 * the session on it, and the later steps reach that session through Session(). ImportBankKeys
 * keeps the key pairs that EncryptForTheBank and VerifyBankSignature need, and the last step reads
 * back what ChangeContactField stored. A step returns the text to show and reports failure by
 * throwing, mostly through Expect.
 */
#include "DemoCard.h"

#include <openssl/sha.h>

#include "DemoCrypto.h"
#include "HostError.h"
#include "KeyState.h"

namespace zev::tools {

namespace {

constexpr const char* kPin = "123456";
constexpr const char* kNewPin = "654321";
// Differs from the DEMOCUST that CreateCard puts on the card, so reading it back proves that the
// change took effect.
constexpr const char* kCustomerId = "DEMO4711";
constexpr std::size_t kSessionKeyBytes = 16;

Bytes Sha1(const std::string& text) {
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// The modulus as the module shows it, without leading zero bytes.
Bytes ModulusOf(SecuritySession& session, LONG keyId) {
  // A missing attribute and a modulus of zeros alone both end in the error below. The zeros are
  // stripped because callers take size() as the key's length, both for building padded blocks and
  // for the bit count in ListKeys.
  Bytes modulus = DemoCrypto::FromHex(session.KeyAttribute(keyId, kKeyAttributeModulus).value_or(""));
  while (!modulus.empty() && modulus.front() == 0)
    modulus.erase(modulus.begin());
  if (modulus.empty())
    throw HostError::Plain("Key " + std::to_string(keyId) + " has no modulus.");
  return modulus;
}

// The session key carried in a deciphered block: right-aligned in zeros (Orlanet, GD) or behind
// PKCS #1 v1.5 type 2 padding (ZKA).
std::optional<Bytes> SessionKeyInBlock(const Bytes& block, std::size_t keyBytes, bool pkcs1) {
  if (block.size() < keyBytes)
    return std::nullopt;
  if (pkcs1) {
    // Eleven bytes are the least this padding can take: 00 02, eight non-zero padding bytes and
    // the 00 separator.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02)
      return std::nullopt;
    std::size_t separator = 2;
    while (separator < block.size() && block[separator] != 0)
      ++separator;
    // Padding starts at index 2, so a separator before index 10 means fewer than eight padding
    // bytes; reaching the end means there is no separator. In a 256-byte block with a 16-byte key
    // the separator is at 239.
    if (separator < 10 || separator == block.size())
      return std::nullopt;
    // Returns everything behind the separator, whatever its length; the caller's comparison with
    // the expected key rejects a wrong length.
    return Bytes(block.begin() + static_cast<std::ptrdiff_t>(separator) + 1, block.end());
  }
  // Everything before the key must be zero: in a 96-byte block with a 16-byte key that is indexes
  // 0 to 79, and the key is 80 to 95.
  for (std::size_t i = 0; i + keyBytes < block.size(); ++i)
    if (block[i] != 0)
      return std::nullopt;
  return Bytes(block.end() - static_cast<std::ptrdiff_t>(keyBytes), block.end());
}

// The HostError thrown here is what Demo::Step catches and records as a failed step, with this
// text as its detail.
void Expect(bool condition, const std::string& what) {
  if (!condition)
    throw HostError::Plain(what);
}

// A missing attribute becomes "-", so a listing can still show the key's other values instead of
// failing.
std::string Attribute(SecuritySession& session, LONG keyId, LONG attribute) {
  return session.KeyAttribute(keyId, attribute).value_or("-");
}

} // namespace

// Members are initialised in declaration order, so zka_ must stay declared before bankKeyBits_,
// which reads it. The kind is held by reference and must outlive this object. Contact "1" is the
// single contact that CreateCard makes.
DemoCard::DemoCard(const sim::VirtualCardKind& kind, const std::string& image)
    : kind_(kind), kindName_(kind.name), zka_(kind.kind == sim::CardKind::ZKA),
      bankKeyBits_(zka_ ? 2048 : 768) {
  options_.cardImage = image;
  options_.contact = "1";
}

// Only the first two steps are gates, since the others need an image and a logged-in session. The
// rest leave gate false, so a failure among them does not stop the ones that follow.
std::vector<DemoCard::Step> DemoCard::Steps() const {
  return {
      {"Create a fresh virtual " + kindName_ + " card with one contact (zevsim new)", &DemoCard::CreateCard,
       true},
      {"Create the module by ProgID \"Sorvent.ZEVSecurityICC.1\", hand it the simulated terminal and "
       "authenticate with the PIN",
       &DemoCard::Authenticate, true},
      {"Show the current contact as XML (get_Parameter \"XML\")", &DemoCard::ContactXml},
      {"List the keys (state, number, version, modulus length)", &DemoCard::ListKeys},
      {"Import a bank key pair made on the spot with OpenSSL (" + std::to_string(bankKeyBits_) +
           " bits): 145 for signatures, 150 for encipherment",
       &DemoCard::ImportBankKeys},
      {"EncryptSessionKey with the bank's key 150; the bank deciphers it with its private key",
       &DemoCard::EncryptForTheBank},
      {"DecryptSessionKey on the card with the customer's key 134 (the cryptogram made with OpenSSL for "
       "the card's public key 134, as a bank would)",
       &DemoCard::DecryptOnTheCard},
      {std::string("SignMessageDigest with key 129, checked with the card's public key (") +
           (zka_ ? "PKCS #1 v1.5, SHA-1 DigestInfo" : "ISO/IEC 9796-1") + ")",
       &DemoCard::Sign},
      {"VerifySignature of a bank signature with key 145 (and a forged one)", &DemoCard::VerifyBankSignature},
      {"Change the contact field CustomerID and read it back", &DemoCard::ChangeContactField},
      {"Change the PIN, then log in again with the new PIN: the contact field is on the card",
       &DemoCard::ChangePinAndLogInAgain},
  };
}

// The session is empty until Authenticate has run and again after the PIN step has closed it; a
// call at such a time fails the step instead of dereferencing an empty optional.
SecuritySession& DemoCard::Session() {
  Expect(session_.has_value(), "no session with the module");
  return *session_;
}

std::string DemoCard::CreateCard() {
  sim::NewCardOptions options;
  options.kind = kind_.kind;
  options.pin = kPin;
  sim::NewContact contact;
  contact.bankName = "Demobank";
  contact.bankCode = "12030000";
  contact.userId = "DEMOUSER";
  contact.customerId = "DEMOCUST";
  contact.commAddress = "hbci.example.de";
  contact.addressSuffix = "3000";
  options.contacts = {contact};
  // Writes to the same path that Authenticate later opens through options_. The empty return value
  // makes Demo::Step print no detail line.
  sim::CreateCardImage(options_.cardImage, options);
  return {};
}

std::string DemoCard::Authenticate() {
  // The session stays in session_ even when the login below throws; the step's gate then keeps the
  // later steps from using it.
  session_.emplace(options_);
  session_->AuthenticateWith(kPin);
  return "IsAuthenticated = " + session_->ParameterText(kParameterIsAuthenticated) +
         ", CID = " + session_->ParameterText(kParameterCid);
}

std::string DemoCard::ContactXml() {
  return Session().ParameterText(kParameterXml);
}

std::string DemoCard::ListKeys() {
  std::string lines;
  for (LONG id : {kKeyCustomerSignature, kKeyCustomerDecipher, kKeyBankSignature, kKeyBankEncipher}) {
    lines += (lines.empty() ? "" : "\n") + std::to_string(id) + ": state " +
             KeyStateName(Attribute(Session(), id, kKeyAttributeState)) + ", number " +
             Attribute(Session(), id, kKeyAttributeNumber) + ", version " +
             Attribute(Session(), id, kKeyAttributeVersion);
    // Only the customer's keys are measured: the bank keys are imported in the next step, and
    // ModulusOf throws for a key without a modulus. A modulus of 96 bytes reads as 768 bits.
    if (id == kKeyCustomerSignature || id == kKeyCustomerDecipher)
      lines += ", " + std::to_string(ModulusOf(Session(), id).size() * 8) + " bits";
  }
  return lines;
}

std::string DemoCard::ImportBankKeys() {
  // Signature and encipherment get separate key pairs. Only the moduli go to the module; the
  // private halves stay here for the steps that act as the bank.
  bankSignature_ = RsaKeyPair::Generate(static_cast<int>(bankKeyBits_));
  bankEncipher_ = RsaKeyPair::Generate(static_cast<int>(bankKeyBits_));
  Session().ImportPublicKey(kKeyBankSignature, 1, 1, DemoCrypto::Hex(bankSignature_->Modulus()), 0, "");
  Session().ImportPublicKey(kKeyBankEncipher, 1, 1, DemoCrypto::Hex(bankEncipher_->Modulus()), 0, "");
  return "145: state " + KeyStateName(Attribute(Session(), kKeyBankSignature, kKeyAttributeState)) +
         ", 150: state " + KeyStateName(Attribute(Session(), kKeyBankEncipher, kKeyAttributeState));
}

std::string DemoCard::EncryptForTheBank() {
  Expect(bankEncipher_.has_value(), "no bank key");
  const Bytes sessionKey = DemoCrypto::RandomBytes(kSessionKeyBytes);
  const std::string hexKey = DemoCrypto::Hex(sessionKey);
  const std::string cryptogram =
      Session().EncryptSessionKey(kKeyBankEncipher, crypto::SecureString(hexKey.begin(), hexKey.end()));
  const Bytes block = bankEncipher_->PrivateOperation(DemoCrypto::FromHex(cryptogram));
  // A block with malformed padding gives nullopt, which compares unequal to the key, so it fails
  // here just like a wrong key.
  Expect(SessionKeyInBlock(block, sessionKey.size(), zka_) == sessionKey,
         "the bank found another session key in the cryptogram");
  return "session key " + DemoCrypto::Hex(sessionKey) + " -> " + std::to_string(cryptogram.size() / 2) +
         "-byte cryptogram, deciphered by the bank";
}

std::string DemoCard::DecryptOnTheCard() {
  const Bytes modulus = ModulusOf(Session(), kKeyCustomerDecipher);
  const Bytes sessionKey = DemoCrypto::RandomBytes(kSessionKeyBytes);
  // The padding is made here at full modulus length because PublicOperation is bare RSA and adds
  // none; the card kind decides which format the block must have.
  const Bytes block = zka_ ? DemoCrypto::Pkcs1Type2Block(sessionKey, modulus.size())
                           : DemoCrypto::ZeroPaddedBlock(sessionKey, modulus.size());
  const crypto::SecureString deciphered = Session().DecryptSessionKey(
      kKeyCustomerDecipher, DemoCrypto::Hex(DemoCrypto::PublicOperation(modulus, block)));
  const std::string answer(deciphered.begin(), deciphered.end());
  Bytes plain = DemoCrypto::FromHex(answer);
  // Drops only zeros beyond the key's length, so a random key that itself begins with 00 stays
  // whole: 18 bytes starting 00 00 shrink to 16 and no further.
  while (plain.size() > sessionKey.size() && plain.front() == 0)
    plain.erase(plain.begin());
  Expect(plain == sessionKey, "the card deciphered " + answer + " instead of the session key");
  return "session key " + DemoCrypto::Hex(sessionKey) + " recovered on the card";
}

std::string DemoCard::Sign() {
  // The kind's name is part of the text, so each kind signs a different digest.
  const Bytes digest = Sha1("zevsec demo order " + kindName_);
  const Bytes signature =
      DemoCrypto::FromHex(Session().SignMessageDigest(kKeyCustomerSignature, DemoCrypto::Hex(digest)));
  const Bytes modulus = ModulusOf(Session(), kKeyCustomerSignature);
  // The check uses the modulus read from the card and runs in OpenSSL, so the module does not
  // vouch for its own signature.
  const bool good = zka_ ? DemoCrypto::VerifyPkcs1Sha1(modulus, digest, signature)
                         : DemoCrypto::VerifyIso9796(modulus, digest, signature);
  Expect(good, "the signature does not verify with the card's public key 129");
  return "digest " + DemoCrypto::Hex(digest) + ", signature of " + std::to_string(signature.size()) +
         " bytes verified, signature ID now " + Session().ParameterText(kParameterSignatureId);
}

std::string DemoCard::VerifyBankSignature() {
  Expect(bankSignature_.has_value(), "no bank key");
  const Bytes digest = Sha1("zevsec demo bank message " + kindName_);
  const Bytes signature =
      zka_ ? bankSignature_->PrivateOperation(DemoCrypto::Pkcs1Sha1Block(digest, bankSignature_->Size()))
           : DemoCrypto::SignIso9796(*bankSignature_, digest);
  Expect(Session().VerifySignature(kKeyBankSignature, DemoCrypto::Hex(digest), DemoCrypto::Hex(signature)),
         "the module rejected the bank's signature");
  // Flips the lowest bit of the first digest byte (4E becomes 4F) and keeps the signature. Without
  // this second check a module that accepted every signature would pass.
  Bytes forged = digest;
  forged[0] ^= 0x01;
  Expect(!Session().VerifySignature(kKeyBankSignature, DemoCrypto::Hex(forged), DemoCrypto::Hex(signature)),
         "the module accepted a signature over another digest");
  return "genuine signature good, signature over another digest bad";
}

std::string DemoCard::ChangeContactField() {
  Session().SetParameter(kParameterCustomerId, kCustomerId);
  // This read goes through the session that made the change; whether the value outlasts that
  // session is checked in the last step.
  const std::string value = Session().ParameterText(kParameterCustomerId);
  Expect(value == kCustomerId, "CustomerID reads back as '" + value + "'");
  return "CustomerID = " + value;
}

// Passes in two cases: a changeable card accepts the new PIN, or a card with a fixed PIN refuses
// it with E_NOTIMPL. The login that follows uses whichever PIN should then be valid.
std::string DemoCard::ChangePinAndLogInAgain() {
  // Some cards keep their PIN for good; the module must then refuse the change and the old PIN stays.
  const bool changeable = Session().ParameterText(kParameterCanChangePassphrase) == "1";
  const crypto::SecureString newPin(kNewPin);
  std::string outcome = "new PIN accepted";
  bool refused = false;
  try {
    Session().ChangePin(&newPin);
  } catch (const HostError& error) {
    // On a card that reports a changeable PIN any error is a real failure and goes on unaltered to
    // Demo::Step. On the others only E_NOTIMPL counts as the expected refusal.
    if (changeable)
      throw;
    Expect(error.Code() == E_NOTIMPL, "the PIN change failed with " + error.Description());
    refused = true;
    outcome = "this card kind keeps its PIN (CanChangePassphrase = 0): the module refused the change (\"" +
              error.Description() + "\"), the old PIN still works";
  }
  // Covers the remaining case, in which ChangePin returned normally although the card reports a
  // fixed PIN.
  Expect(changeable || refused, "the module changed the PIN of a card that reports CanChangePassphrase = 0");
  // The old session is closed before a new one opens on the same image, so the value read below
  // cannot come from the old one. Session() fails from here on, which is why this step must stay
  // last.
  session_.reset();
  SecuritySession again(options_);
  again.AuthenticateWith(changeable ? kNewPin : kPin);
  const std::string value = again.ParameterText(kParameterCustomerId);
  Expect(value == kCustomerId, "after the new login CustomerID reads '" + value + "'");
  return outcome + ", CustomerID = " + value;
}

} // namespace zev::tools
