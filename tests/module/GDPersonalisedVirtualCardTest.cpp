// The module object on a virtual GD card past its first use, as a host uses it: the contact
// directory, key generation and activation, signatures and the card's counter, bank keys, PIN
// handling typed and on the keypad.
#include "VirtualCardHost.h"

#include "crypto/PublicKeyOps.h"
#include "sim/Iso9796Signer.h"
#include "sim/RsaKey.h"

namespace zev::test {
namespace {

constexpr const char16_t* kPin = u"123456";
// 40 hex digits, the 20 bytes that SignMessageDigest requires.
constexpr const char16_t* kDigest = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";

class GDPersonalisedVirtualCardTest : public VirtualCardHost {
protected:
  // Every test starts on a fresh card, so counters, keys and PIN changes do not carry over. Tests
  // that need other options call NewCard again, which replaces this card.
  void SetUp() override {
    VirtualCardHost::SetUp();
    NewCard(Options());
  }
  static sim::NewCardOptions Options() { return OneContactCard(sim::CardKind::GD); }
  // The signature checked with the public key that the card reports for key 129.
  bool SignatureVerifies(const Bstr& signature) {
    const crypto::Bytes modulus = Modulus(129);
    // The verification below gets bare pointers and the length 96, so a modulus of another size
    // must be turned away first.
    if (modulus.size() != 96)
      return false;
    const crypto::Bytes digest = FromHex(kDigest);
    // Brings the signature to the 96 bytes of the modulus, the length the verification works with.
    const crypto::Bytes bytes =
        crypto::HexToBytesRightAligned(signature.Get(), signature.Length(), 96, nullptr);
    return crypto::VerifyIso9796Signature(digest.data(), 96, modulus.data(), bytes.data());
  }
};

// Fills contact 2 next to contact 1, then checks after reconnecting that each kept its own values,
// and that erasing one leaves the other alone.
TEST_F(GDPersonalisedVirtualCardTest, DirectoryKeepsTheCustomerIds) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(Parameter(u"ContactCapacity"), u"5");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER1");
  ASSERT_EQ(Put(u"ContactIndex", u"2").hr, S_OK);
  // An unused contact can be selected without an error and shows empty fields.
  EXPECT_EQ(Parameter(u"UserID"), u"");
  EXPECT_EQ(Parameter(u"CustomerID"), u"");
  for (const auto& [name, value] :
       {std::pair{u"CountryCode", u"280"}, std::pair{u"BankCode", u"50010517"},
        std::pair{u"UserID", u"OTHER"}, std::pair{u"CustomerID", u"CUSTOMER2"},
        std::pair{u"CommunicationsService", u"2"}, std::pair{u"CommunicationsAddress", u"banking.example.de"},
        std::pair{u"CommunicationsAddressSuffix", u"443"}})
    ASSERT_EQ(Put(name, value).hr, S_OK) << Bstr(name).ToAnsi();

  // The values are read back after a new connection and login, so they must have been stored on
  // the card.
  Reconnect();
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  EXPECT_EQ(Parameter(u"BankCode"), u"50010517");
  EXPECT_EQ(Parameter(u"UserID"), u"OTHER");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER2");
  EXPECT_EQ(Parameter(u"CommunicationsAddress"), u"banking.example.de");
  EXPECT_EQ(Parameter(u"CommunicationsAddressSuffix"), u"443");
  // An empty contact means contact 1, even though the login before it chose contact 2.
  ASSERT_EQ(Login(kPin, u"").hr, S_OK);
  EXPECT_EQ(Parameter(u"ContactIndex"), u"1");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER1");

  // Erasing contact 2 removes its record and its directory entry.
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  // The name alone triggers the erasure of the selected contact; the value is empty.
  ASSERT_EQ(Put(u"EraseCurrentContact", u"").hr, S_OK);
  Reconnect();
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  EXPECT_EQ(Parameter(u"BankCode"), u"");
  EXPECT_EQ(Parameter(u"CustomerID"), u"");
  ASSERT_EQ(Login(kPin, u"1").hr, S_OK);
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER1");
}

TEST_F(GDPersonalisedVirtualCardTest, SignatureCounterIsKeptPerContact) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // The new card's counter stands at 41, and one signature moves it to 42.
  EXPECT_EQ(SignatureId(), 41);
  Bstr signature;
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  EXPECT_TRUE(SignatureVerifies(signature));
  EXPECT_EQ(SignatureId(), 42);
  // The key is active only while it signs.
  EXPECT_EQ(KeyAttribute(129, 1), u"7");

  // Contact 2 has keys and a counter of its own.
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  // Contact 2 still reads 41 after contact 1 has signed, so the two counters do not share a value.
  EXPECT_EQ(SignatureId(), 41);
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  EXPECT_TRUE(SignatureVerifies(signature));
  EXPECT_EQ(SignatureId(), 42);

  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // Contact 1 is still at 42: neither the signature of contact 2 nor the reconnect has moved it.
  EXPECT_EQ(SignatureId(), 42);
}

TEST_F(GDPersonalisedVirtualCardTest, SignatureModeIso9796) {
  // Both card versions must give a signature that verifies once the mode is set by hand, and the
  // lower-case value is accepted.
  for (std::uint8_t version : {34, 35}) {
    SCOPED_TRACE(version);
    sim::NewCardOptions options = Options();
    options.gdVersion = version;
    NewCard(options);
    ASSERT_EQ(Login(kPin).hr, S_OK);
    ASSERT_EQ(Put(u"SignatureMode", u"iso9796").hr, S_OK);
    Bstr signature;
    ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
    EXPECT_TRUE(SignatureVerifies(signature));
  }
}

// A new key passes through two states: 8 after generation, when it cannot sign yet, and 16 after
// activation.
TEST_F(GDPersonalisedVirtualCardTest, GeneratedKeyIsNewAndActivated) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // The old modulus is kept to prove later that the card holds a different key, not just a
  // different state.
  const crypto::Bytes before = Modulus(129);
  ASSERT_EQ(security->GeneratePrivateKey(129), S_OK);
  EXPECT_EQ(KeyAttribute(129, 1), u"8");
  Bstr signature;
  // Signing between generation and activation fails just as with a missing key.
  EXPECT_EQ(Observe(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put())).description,
            kMessage10);
  ASSERT_EQ(security->ActivateKey(129), S_OK);
  EXPECT_EQ(KeyAttribute(129, 1), u"16");
  const crypto::Bytes after = Modulus(129);
  EXPECT_EQ(after.size(), 96u);
  EXPECT_NE(after, before);

  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(KeyAttribute(129, 1), u"16");
  // Attributes 6 and 7 are the key's number and version, the two values that ImportPublicKey takes
  // for bank keys. Both are 1 for the generated key.
  EXPECT_EQ(KeyAttribute(129, 6), u"1");
  EXPECT_EQ(KeyAttribute(129, 7), u"1");
  EXPECT_EQ(Modulus(129), after);
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  // The check uses the modulus the card reports now, so the signature was made with the new key
  // and not the old one.
  EXPECT_TRUE(SignatureVerifies(signature));
}

TEST_F(GDPersonalisedVirtualCardTest, DeciphersWhatWasEncipheredToItsKey) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  const CardPublicKey key(Modulus(134));
  ASSERT_TRUE(key.Valid());
  const std::u16string sessionKey = u"00112233445566778899AABBCCDDEEFF";
  // 80 zero bytes and the 16-byte key make 96. Encryption without padding needs a block as long as
  // the modulus, and the leading zeros keep its value below it.
  crypto::Bytes block(96 - 16, 0x00);
  const crypto::Bytes keyBytes = FromHex(sessionKey);
  block.insert(block.end(), keyBytes.begin(), keyBytes.end());
  const crypto::Bytes cryptogram = key.Encipher(block, RSA_NO_PADDING);
  Bstr plain;
  ASSERT_EQ(security->DecryptSessionKey(134, Bstr(crypto::BytesToHexW(cryptogram)).Get(), plain.Put()), S_OK);
  // The whole 96-byte block comes back, zeros included; the caller has to take the session key
  // from its last 16 bytes.
  EXPECT_EQ(FromHex(plain.View()), block);
  EXPECT_EQ(KeyAttribute(134, 1), u"7");
}

TEST_F(GDPersonalisedVirtualCardTest, BankKeysImportedAreOnTheCard) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(KeyAttribute(145, 1), u"8");
  // The test plays the bank and keeps the private halves, so it can decrypt what the module
  // encrypts and sign what it verifies. 768 bits are 96 bytes.
  const sim::RsaKey bankSignature = sim::RsaKey::Generate(768);
  const sim::RsaKey bankEncryption = sim::RsaKey::Generate(768);
  ASSERT_EQ(security->ImportPublicKey(145, 12, 3, Bstr(crypto::BytesToHexW(bankSignature.Modulus())).Get(), 0,
                                      nullptr),
            S_OK);
  ASSERT_EQ(security->ImportPublicKey(150, 13, 4, Bstr(crypto::BytesToHexW(bankEncryption.Modulus())).Get(),
                                      0, nullptr),
            S_OK);

  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // Number and version must come back as imported, 12 and 3 for key 145, 13 and 4 for key 150, and
  // the state changes from 8 to 7.
  struct {
    LONG keyId;
    LONG attribute;
    const char16_t* value;
  } const cases[] = {{145, 1, u"7"}, {145, 6, u"12"}, {145, 7, u"3"},
                     {150, 1, u"7"}, {150, 6, u"13"}, {150, 7, u"4"}};
  for (const auto& c : cases)
    EXPECT_EQ(KeyAttribute(c.keyId, c.attribute), c.value) << c.keyId << "/" << c.attribute;
  EXPECT_EQ(Modulus(145), bankSignature.Modulus());
  EXPECT_EQ(Modulus(150), bankEncryption.Modulus());

  const std::u16string sessionKey = u"00112233445566778899AABBCCDDEEFF";
  Bstr cryptogram;
  ASSERT_EQ(security->EncryptSessionKey(150, Bstr(sessionKey).Get(), cryptogram.Put()), S_OK);
  const auto deciphered = bankEncryption.PrivateOperation(FromHex(cryptogram.View()));
  ASSERT_TRUE(deciphered);
  // 160 zero digits and the 32 digits of the key are 192 digits, or 96 bytes: the module pads the
  // session key with zeros on the left.
  EXPECT_EQ(crypto::BytesToHexW(*deciphered), std::u16string(160, u'0') + sessionKey);

  const crypto::Bytes bankSigned = *sim::Iso9796Signer::Sign(bankSignature, FromHex(kDigest));
  VARIANT_BOOL good = VARIANT_FALSE;
  ASSERT_EQ(
      security->VerifySignature(145, Bstr(kDigest).Get(), Bstr(crypto::BytesToHexW(bankSigned)).Get(), &good),
      S_OK);
  // The flag starts as false, so true can only come from the verification with the imported key.
  EXPECT_EQ(good, VARIANT_TRUE);
}

TEST_F(GDPersonalisedVirtualCardTest, EmptyBankKeyEntriesAreNoKeyUntilImported) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(KeyAttribute(150, 1), u"8");
  Bstr signature;
  EXPECT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  // Only the host that asks for the empty entry's modulus sees the card error.
  Bstr modulus;
  const HostResult asked = Observe(security->get_KeyAttribute(150, 8, modulus.Put()));
  EXPECT_EQ(asked.hr, E_FAIL);
  EXPECT_EQ(asked.description, kMessage3);

  // A zero modulus is no key: the import refuses it and the entry stays empty.
  const HostResult imported = Observe(security->ImportPublicKey(150, 1, 1, Bstr(u"00").Get(), 0, nullptr));
  EXPECT_EQ(imported.hr, E_FAIL);
  EXPECT_EQ(imported.description, kBankKeyTooShort);
  EXPECT_EQ(KeyAttribute(150, 1), u"8");
  Bstr cryptogram;
  const HostResult encrypted = Observe(
      security->EncryptSessionKey(150, Bstr(u"00112233445566778899AABBCCDDEEFF").Get(), cryptogram.Put()));
  EXPECT_EQ(encrypted.hr, E_UNEXPECTED);
  EXPECT_EQ(encrypted.description, kMessage10);
}

TEST_F(GDPersonalisedVirtualCardTest, CardWithAnotherSystemsWriteProtection) {
  sim::NewCardOptions options = Options();
  options.writeProtectionCode = "0102030405060708";
  NewCard(options);
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // The derived code is refused once; afterwards the card is not asked again, so the code never
  // runs out of tries.
  for (const char16_t* user : {u"USER2", u"USER3", u"USER4", u"USER5"}) {
    const HostResult result = Put(u"UserID", user);
    EXPECT_EQ(result.hr, E_FAIL);
    // Only a part of the message is compared, so the rest of its wording may change.
    EXPECT_NE(result.description.find(u"systemspezifischen Schreibschutz"), std::u16string::npos);
  }
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // None of the four refused writes has changed the card.
  EXPECT_EQ(Parameter(u"UserID"), u"USER1");

  // With the right code in the store the card takes the change.
  SetString(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio\\PIN_EG", Parameter(u"CID"), u"0102030405060708");
  // The code was stored under the card's CID after the login, and this write already succeeds, so
  // the store is consulted when a write needs it.
  ASSERT_EQ(Put(u"UserID", u"USER2").hr, S_OK);
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(Parameter(u"UserID"), u"USER2");
}

// First use sets the write-protection code the module presents later: for some issuers the code
// they share, which the machine keeps in a file of its own, for the others the one derived from
// the card.
TEST_F(GDPersonalisedVirtualCardTest, FirstUseSetsTheCodeOfTheIssuer) {
  registry.WriteIssuerCode("1122334455667788");
  // One issuer for each of the two ways to get the code; both must lead to a card that stays
  // writable.
  for (const char* issuer : {"28500", "12345"}) {
    SCOPED_TRACE(issuer);
    sim::NewCardOptions options = Options();
    // Puts the card in the state before its first use, which is what makes the login and first
    // write set the code.
    options.transportState = true;
    options.issuerCode = issuer;
    NewCard(options);
    ASSERT_EQ(Login(kPin).hr, S_OK);
    ASSERT_EQ(Put(u"UserID", u"USER2").hr, S_OK);
    Reconnect();
    ASSERT_EQ(Login(kPin).hr, S_OK);
    EXPECT_EQ(Parameter(u"UserID"), u"USER2");
    // This second write, after a reconnect, is the real proof: the module must find and present
    // again the code it set earlier.
    ASSERT_EQ(Put(u"UserID", u"USER3").hr, S_OK);
  }
}

TEST_F(GDPersonalisedVirtualCardTest, PinErrorsAndChange) {
  const HostResult wrong = Login(u"654321");
  // The status word 63C2 says that two tries are left, and the same 2 ends the message.
  EXPECT_EQ(wrong.hr, static_cast<HRESULT>(0x800463C2));
  EXPECT_EQ(wrong.description, std::u16string(kMessage12Prefix) + u"2");
  Reconnect();
  // Nine digits are refused as a bad argument, with a message of its own and no status word from
  // the card.
  const HostResult tooLong = Login(u"123456789");
  EXPECT_EQ(tooLong.hr, E_INVALIDARG);
  EXPECT_EQ(tooLong.description, kMessage6);

  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(Parameter(u"CanChangePassphrase"), u"1");
  ASSERT_EQ(security->ChangePassphrase(Bstr(u"2468").Get()), S_OK);
  Reconnect();
  // The old PIN again leaves two tries, not one: the correct login in between has restored the
  // counter.
  EXPECT_EQ(Login(kPin).hr, static_cast<HRESULT>(0x800463C2));
  Reconnect();
  EXPECT_EQ(Login(u"2468").hr, S_OK);
}

TEST_F(GDPersonalisedVirtualCardTest, KeypadLoginAndPinChangeOnTheReader) {
  SetKeypadSetting(u"1");
  // Keypad input is queued before the call that consumes it, one entry for each PIN the reader
  // asks for.
  terminal->QueueKeypadPin("123456");
  ASSERT_EQ(security->AuthenticateUI(Bstr(u"1").Get()), S_OK);
  EXPECT_EQ(Parameter(u"UserID"), u"USER1");
  // A change on the reader takes two entries, the current PIN first and then the new one.
  terminal->QueueKeypadPin("123456");
  terminal->QueueKeypadPin("97531");
  EXPECT_EQ(security->ChangePassphrase(nullptr), S_OK);
  terminal->QueueKeypadCancel();
  // Cancelling gives S_FALSE, which is a success code, so a host that tests only for failure would
  // take it for a completed change.
  EXPECT_EQ(security->ChangePassphrase(nullptr), S_FALSE);

  Reconnect();
  terminal->QueueKeypadCancel();
  EXPECT_EQ(security->AuthenticateUI(Bstr(u"1").Get()), S_FALSE);
  terminal->QueueKeypadTimeout();
  const HostResult timeout = Observe(security->AuthenticateUI(Bstr(u"1").Get()));
  // Unlike a cancel, a timeout is a real error with a text of its own.
  EXPECT_EQ(timeout.hr, RPC_E_TIMEOUT);
  EXPECT_EQ(timeout.description, kMessage13);
  Reconnect();
  // The PIN from the completed change is the valid one, so the cancelled second change left it as
  // it was.
  terminal->QueueKeypadPin("97531");
  EXPECT_EQ(security->AuthenticateUI(Bstr(u"1").Get()), S_OK);
}

} // namespace
} // namespace zev::test
