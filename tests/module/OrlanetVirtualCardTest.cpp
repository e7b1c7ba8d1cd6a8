// The module object on a virtual Orlanet card, as a host uses it: typed and keypad login, contact
// data written and read back by a later session, signatures checked with the card's public key,
// session keys deciphered on the card, bank keys imported and used, PIN errors.
#include "VirtualCardHost.h"

#include "crypto/PublicKeyOps.h"
#include "sim/Iso9796Signer.h"
#include "sim/RsaKey.h"

namespace zev::test {
namespace {

constexpr const char16_t* kPin = u"123456";
constexpr const char16_t* kDigest = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";

class OrlanetVirtualCardTest : public VirtualCardHost {
protected:
  // The base SetUp has to run before NewCard. A test that needs other options calls NewCard again
  // and so replaces this card.
  void SetUp() override {
    VirtualCardHost::SetUp();
    NewCard(Options());
  }
  // Returns a fresh value at each call, so a test can change its copy without touching the
  // defaults of the others.
  static sim::NewCardOptions Options() { return OneContactCard(sim::CardKind::Orlanet); }
};

TEST_F(OrlanetVirtualCardTest, TypedPinLoginReadsTheContact) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"1");
  EXPECT_EQ(Parameter(u"ContactIndex"), u"1");
  EXPECT_EQ(Parameter(u"ContactCapacity"), u"5");
  EXPECT_EQ(Parameter(u"CountryCode"), u"280");
  EXPECT_EQ(Parameter(u"BankCode"), u"12030000");
  EXPECT_EQ(Parameter(u"UserID"), u"USER1");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER1");
  EXPECT_EQ(Parameter(u"CommunicationsService"), u"2");
  EXPECT_EQ(Parameter(u"CommunicationsAddress"), u"hbci.example.de");
  EXPECT_EQ(Parameter(u"CommunicationsAddressSuffix"), u"3000");
  EXPECT_EQ(Parameter(u"CanChangePassphrase"), u"0");
  EXPECT_EQ(Parameter(u"CID").size(), 24u);

  const std::u16string xml = Parameter(u"XML");
  for (const char16_t* part : {u"<Type>Orlanet</Type>", u"12030000", u"USER1", u"hbci.example.de"})
    EXPECT_NE(xml.find(part), std::u16string::npos) << Bstr(part).ToAnsi() << " in " << Bstr(xml).ToAnsi();
}

TEST_F(OrlanetVirtualCardTest, DefaultContactWithoutSecurityMediaId) {
  // An empty media ID selects contact 1, the one contact this card holds.
  ASSERT_EQ(Login(kPin, u"").hr, S_OK);
  EXPECT_EQ(Parameter(u"ContactIndex"), u"1");
  EXPECT_EQ(Parameter(u"UserID"), u"USER1");
}

TEST_F(OrlanetVirtualCardTest, KeypadLogin) {
  SetKeypadSetting(u"1");
  struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and the row stays a
    // simple struct.
    void (*queue)(sim::SimulatedTerminal&);
    HRESULT hr;
    const char16_t* description;
    const char16_t* authenticated;
  } const cases[] = {
      {"pin", [](sim::SimulatedTerminal& t) { t.QueueKeypadPin("123456"); }, S_OK, u"", u"1"},
      {"cancel", [](sim::SimulatedTerminal& t) { t.QueueKeypadCancel(); }, S_FALSE, u"", u"0"},
      {"timeout", [](sim::SimulatedTerminal& t) { t.QueueKeypadTimeout(); }, RPC_E_TIMEOUT, kMessage13, u"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keypad entry has to be queued before the call, which takes it while it runs. The check
    // for zero pending entries shows that it was used and cannot answer the next row's prompt.
    c.queue(*terminal.Get());
    const HostResult result = Observe(security->AuthenticateUI(Bstr(u"1").Get()));
    EXPECT_EQ(result.hr, c.hr);
    EXPECT_EQ(result.description, c.description);
    EXPECT_EQ(terminal->PendingKeypadEntries(), 0u);
    // After a timeout the test starts over with a new connection instead of asking the object for
    // its state. The cancel row returns S_FALSE, a success code, yet must end the authentication
    // that the row before had gained.
    if (result.hr == RPC_E_TIMEOUT)
      Reconnect();
    else
      EXPECT_EQ(Parameter(u"IsAuthenticated"), c.authenticated);
  }
  // The PIN typed on the keypad counts like a typed one: the card signs.
  terminal->QueueKeypadPin("123456");
  ASSERT_EQ(security->AuthenticateUI(Bstr(u"1").Get()), S_OK);
  Bstr signature;
  EXPECT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
}

TEST_F(OrlanetVirtualCardTest, ContactsWrittenAreOnTheCard) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  ASSERT_EQ(Put(u"UserID", u"USER2").hr, S_OK);
  ASSERT_EQ(Put(u"CustomerID", u"CUSTOMER2").hr, S_OK);
  ASSERT_EQ(Put(u"BankUserID", u"BANKUSER").hr, S_OK);
  ASSERT_EQ(Put(u"CommunicationsAddressSuffix", u"443").hr, S_OK);
  // A second contact in an empty slot.
  ASSERT_EQ(Put(u"ContactIndex", u"2").hr, S_OK);
  // Changing the index moves the object to the empty slot 2. The writes that follow fill this slot
  // and must leave contact 1 alone, which the later session confirms.
  EXPECT_EQ(Parameter(u"BankCode"), u"");
  ASSERT_EQ(Put(u"CountryCode", u"280").hr, S_OK);
  ASSERT_EQ(Put(u"BankCode", u"50010517").hr, S_OK);
  ASSERT_EQ(Put(u"UserID", u"OTHER").hr, S_OK);
  ASSERT_EQ(Put(u"CommunicationsService", u"1").hr, S_OK);
  ASSERT_EQ(Put(u"CommunicationsAddress", u"0691234567").hr, S_OK);
  ASSERT_EQ(Put(u"CommunicationsAddressSuffix", u"01").hr, S_OK);

  // Without a new session the reads below could be answered from what the object remembers instead
  // of from the card.
  Reconnect();
  ASSERT_EQ(Login(kPin, u"1").hr, S_OK);
  EXPECT_EQ(Parameter(u"BankCode"), u"12030000");
  EXPECT_EQ(Parameter(u"UserID"), u"USER2");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER2");
  EXPECT_EQ(Parameter(u"BankUserID"), u"BANKUSER");
  EXPECT_EQ(Parameter(u"CommunicationsAddressSuffix"), u"443");
  // A second login on the same object switches to contact 2 and must replace all that was read for
  // contact 1.
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  EXPECT_EQ(Parameter(u"BankCode"), u"50010517");
  EXPECT_EQ(Parameter(u"UserID"), u"OTHER");
  EXPECT_EQ(Parameter(u"CommunicationsService"), u"1");
  EXPECT_EQ(Parameter(u"CommunicationsAddress"), u"0691234567");
  // The leading zero survives, so the suffix is kept as text and not as a number.
  EXPECT_EQ(Parameter(u"CommunicationsAddressSuffix"), u"01");

  // Erasing empties the slot on the card.
  ASSERT_EQ(Put(u"EraseCurrentContact", u"").hr, S_OK);
  Reconnect();
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  EXPECT_EQ(Parameter(u"BankCode"), u"");
  EXPECT_EQ(Parameter(u"UserID"), u"");
}

TEST_F(OrlanetVirtualCardTest, SignatureVerifiesWithTheCardsKeyAndCounts) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // A new card of this kind starts its signature counter at 41. One signature moves it to 42, both
  // in this session and on the card.
  EXPECT_EQ(SignatureId(), 41);
  Bstr signature;
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  EXPECT_EQ(SignatureId(), 42);

  const crypto::Bytes modulus = Modulus(129);
  ASSERT_EQ(modulus.size(), 96u);
  const crypto::Bytes digest = FromHex(kDigest);
  const crypto::Bytes signatureBytes =
      crypto::HexToBytesRightAligned(signature.Get(), signature.Length(), 96, nullptr);
  EXPECT_TRUE(crypto::VerifyIso9796Signature(digest.data(), 96, modulus.data(), signatureBytes.data()));
  // One flipped bit in the digest must make the check fail, which shows that the success above
  // depends on the digest and not just on a well-formed signature.
  crypto::Bytes otherDigest = digest;
  otherDigest[0] ^= 1;
  EXPECT_FALSE(crypto::VerifyIso9796Signature(otherDigest.data(), 96, modulus.data(), signatureBytes.data()));

  // The counter is kept on the card.
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(SignatureId(), 42);
}

TEST_F(OrlanetVirtualCardTest, ModulusGivenLeastSignificantByteFirst) {
  sim::NewCardOptions options = Options();
  options.publicKeyLsbFirst = true;
  // Replaces the card that SetUp inserted. The length check below would also pass on a modulus in
  // reversed byte order; the signature check is what proves that the module turned it round.
  NewCard(options);
  ASSERT_EQ(Login(kPin).hr, S_OK);
  Bstr signature;
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  const crypto::Bytes modulus = Modulus(129);
  ASSERT_EQ(modulus.size(), 96u);
  const crypto::Bytes digest = FromHex(kDigest);
  EXPECT_TRUE(
      crypto::VerifyIso9796Signature(digest.data(), 96, modulus.data(), FromHex(signature.View()).data()));
}

TEST_F(OrlanetVirtualCardTest, KeyGenerationKeepsTheCardsKeyPair) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // Key generation sets the state to 8 for this session, and signing is refused although the pair
  // is still on the card. In the next session the state reads 7 and the same key signs again.
  ASSERT_EQ(security->GeneratePrivateKey(129), S_OK);
  EXPECT_EQ(KeyAttribute(129, 1), u"8");
  Bstr signature;
  EXPECT_EQ(Observe(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put())).description,
            kMessage10);
  // The record keeps 0x06, which reads as present while the key information does not say 0x08.
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(KeyAttribute(129, 1), u"7");
  EXPECT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
}

TEST_F(OrlanetVirtualCardTest, DeciphersWhatWasEncipheredToItsKey) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  const crypto::Bytes modulus = Modulus(134);
  ASSERT_EQ(modulus.size(), 96u);
  const CardPublicKey key(modulus);
  // An ASSERT, since enciphering below needs a usable key.
  ASSERT_TRUE(key.Valid());
  const std::u16string sessionKey = u"00112233445566778899AABBCCDDEEFF";
  // With RSA_NO_PADDING the input must be exactly as long as the modulus, so 80 zero bytes come
  // before the 16 of the key.
  crypto::Bytes block(96 - 16, 0x00);
  const crypto::Bytes keyBytes = FromHex(sessionKey);
  block.insert(block.end(), keyBytes.begin(), keyBytes.end());
  const crypto::Bytes cryptogram = key.Encipher(block, RSA_NO_PADDING);
  ASSERT_EQ(cryptogram.size(), 96u);

  Bstr plain;
  ASSERT_EQ(security->DecryptSessionKey(134, Bstr(crypto::BytesToHexW(cryptogram)).Get(), plain.Put()), S_OK);
  const std::u16string text(plain.View());
  ASSERT_GE(text.size(), sessionKey.size());
  EXPECT_EQ(text.substr(text.size() - sessionKey.size()), sessionKey);
  // The session key itself begins with the byte 00, so the first digit other than zero lies two
  // digits inside it. For a text of 192 digits that is 192 - 32 + 2 = 162. Anything but zeros
  // before the key would move this position.
  EXPECT_EQ(text.find_first_not_of(u'0'), text.size() - sessionKey.size() + 2) << Bstr(text).ToAnsi();
}

TEST_F(OrlanetVirtualCardTest, UserKeyAttributes) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // The card's own keys 129 and 134 start in state 7, the bank keys 145 and 150 in state 8 because
  // none was imported. Attributes 9 and 10 read as empty on a card without certificates.
  struct {
    LONG keyId;
    LONG attribute;
    const char16_t* value;
  } const cases[] = {
      {129, 1, u"7"}, {129, 6, u"1"}, {129, 7, u"1"}, {129, 9, u""},  {129, 10, u""}, {134, 1, u"7"},
      {134, 6, u"1"}, {134, 7, u"1"}, {134, 9, u""},  {145, 1, u"8"}, {150, 1, u"8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyAttribute(c.keyId, c.attribute), c.value) << c.keyId << "/" << c.attribute;
  // Both pairs share number and version, so the moduli are what shows that one key was not read in
  // place of the other.
  EXPECT_NE(Modulus(129), Modulus(134));

  // The bank has no key yet: software operations with it are refused.
  Bstr out;
  const HostResult encrypt =
      Observe(security->EncryptSessionKey(150, Bstr(u"00112233445566778899AABBCCDDEEFF").Get(), out.Put()));
  EXPECT_EQ(encrypt.hr, E_UNEXPECTED);
  EXPECT_EQ(encrypt.description, kMessage10);

  // Activation is kept in the contact record.
  ASSERT_EQ(security->ActivateKey(129), S_OK);
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(KeyAttribute(129, 1), u"16");
}

TEST_F(OrlanetVirtualCardTest, BankKeysImportedAreUsedAndKept) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // Two different keys with different numbers and versions, 12/3 and 13/4, so that mixing up the
  // slots of 145 and 150 cannot go unnoticed.
  const sim::RsaKey bankSignature = sim::RsaKey::Generate(768);
  const sim::RsaKey bankEncryption = sim::RsaKey::Generate(768);
  ASSERT_EQ(security->ImportPublicKey(145, 12, 3, Bstr(crypto::BytesToHexW(bankSignature.Modulus())).Get(), 0,
                                      nullptr),
            S_OK);
  ASSERT_EQ(security->ImportPublicKey(150, 13, 4, Bstr(crypto::BytesToHexW(bankEncryption.Modulus())).Get(),
                                      0, nullptr),
            S_OK);

  const std::u16string sessionKey = u"00112233445566778899AABBCCDDEEFF";
  const crypto::Bytes digest = FromHex(kDigest);
  const crypto::Bytes bankSigned = *sim::Iso9796Signer::Sign(bankSignature, digest);
  crypto::Bytes tampered = bankSigned;
  // Flips a single bit in the middle of the signature; its length stays right.
  tampered[40] ^= 0x10;
  // Runs twice, straight after the import and again on keys loaded from the card. An ASSERT that
  // fails in here leaves the lambda but not the test, which goes on with the next step.
  auto useKeys = [&] {
    Bstr cryptogram;
    ASSERT_EQ(security->EncryptSessionKey(150, Bstr(sessionKey).Get(), cryptogram.Put()), S_OK);
    const auto deciphered = bankEncryption.PrivateOperation(FromHex(cryptogram.View()));
    ASSERT_TRUE(deciphered);
    // Raw RSA with the bank's private key gives back the whole block: 160 zero digits for 80
    // bytes, then the session key.
    EXPECT_EQ(crypto::BytesToHexW(*deciphered), std::u16string(160, u'0') + sessionKey);

    VARIANT_BOOL good = VARIANT_FALSE;
    ASSERT_EQ(security->VerifySignature(145, Bstr(kDigest).Get(), Bstr(crypto::BytesToHexW(bankSigned)).Get(),
                                        &good),
              S_OK);
    EXPECT_EQ(good, VARIANT_TRUE);
    ASSERT_EQ(
        security->VerifySignature(145, Bstr(kDigest).Get(), Bstr(crypto::BytesToHexW(tampered)).Get(), &good),
        S_OK);
    EXPECT_EQ(good, VARIANT_FALSE);
  };
  useKeys();

  // Contact 2 has bank keys of its own.
  ASSERT_EQ(Put(u"ContactIndex", u"2").hr, S_OK);
  // State 8 means no key here, although contact 1 has just received one under the same key ID.
  EXPECT_EQ(KeyAttribute(150, 1), u"8");
  const sim::RsaKey otherBank = sim::RsaKey::Generate(768);
  ASSERT_EQ(
      security->ImportPublicKey(150, 1, 1, Bstr(crypto::BytesToHexW(otherBank.Modulus())).Get(), 0, nullptr),
      S_OK);

  // A later session finds the keys on the card.
  Reconnect();
  // Contact 2 is read first, then contact 1. Its keys must still be the first two, which shows
  // that the import for contact 2 did not overwrite them.
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  EXPECT_EQ(Modulus(150), otherBank.Modulus());
  ASSERT_EQ(Login(kPin).hr, S_OK);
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
  useKeys();
}

TEST_F(OrlanetVirtualCardTest, WrongPinTellsTheTriesLeft) {
  for (const char16_t* tries : {u"2", u"1"}) {
    const HostResult result = Login(u"654321");
    // The low digit of the code is the number of tries left: a first wrong PIN gives 0x800463C0 +
    // 2 = 0x800463C2, the second 0x800463C1. The loop stops there, with one try left for the right
    // PIN.
    EXPECT_EQ(result.hr, static_cast<HRESULT>(0x800463C0 + (tries[0] - u'0')));
    EXPECT_EQ(result.description, std::u16string(kMessage12Prefix) + tries);
    Reconnect();
  }
  // The right PIN restores the tries.
  ASSERT_EQ(Login(kPin).hr, S_OK);
  Reconnect();
  // Two tries left again and not zero, so the successful login did reset the counter.
  EXPECT_EQ(Login(u"654321").hr, static_cast<HRESULT>(0x800463C2));
  Reconnect();
  // Letters are refused without using up a try: the next wrong PIN below answers 0x800463C1, one
  // less than the 0x800463C2 before.
  const HostResult letters = Login(u"12ab56");
  EXPECT_EQ(letters.hr, E_INVALIDARG);
  EXPECT_EQ(letters.description, kMessage6);

  // The third wrong PIN in a row blocks the card, which then refuses the right one too.
  struct {
    const char16_t* pin;
    HRESULT hr;
    std::u16string description;
  } const attempts[] = {
      {u"654321", static_cast<HRESULT>(0x800463C1), std::u16string(kMessage12Prefix) + u"1"},
      {u"654321", static_cast<HRESULT>(0x800463C0), kMessage8},
      {kPin, static_cast<HRESULT>(0x80046983), kMessage8},
  };
  for (const auto& attempt : attempts) {
    Reconnect();
    const HostResult result = Login(attempt.pin);
    EXPECT_EQ(result.hr, attempt.hr);
    EXPECT_EQ(result.description, attempt.description);
  }
}

TEST_F(OrlanetVirtualCardTest, PinCannotBeChanged) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // A text asks for a change to that PIN, a null pointer for entry on the reader. Both are refused
  // with the same code but different messages.
  const HostResult typed = Observe(security->ChangePassphrase(Bstr(u"654321").Get()));
  EXPECT_EQ(typed.hr, E_NOTIMPL);
  EXPECT_EQ(typed.description, kMessage14);
  const HostResult onReader = Observe(security->ChangePassphrase(nullptr));
  EXPECT_EQ(onReader.hr, E_NOTIMPL);
  EXPECT_EQ(onReader.description, kMessage15);
  Reconnect();
  // The old PIN still opens the card, so neither refused call changed it.
  EXPECT_EQ(Login(kPin).hr, S_OK);
}

TEST_F(OrlanetVirtualCardTest, CertifiedKeysAreActive) {
  sim::NewCardOptions options = Options();
  // The card's certificates name the card number, which then is the user ID.
  options.contacts[0].userId.clear();
  options.withCertificate = true;
  NewCard(options);
  ASSERT_EQ(Login(kPin).hr, S_OK);
  for (LONG keyId : {129, 134}) {
    SCOPED_TRACE(keyId);
    // A certified key reads as state 16 from the start, without the ActivateKey call that an
    // uncertified one needs.
    EXPECT_EQ(KeyAttribute(keyId, 1), u"16");
    EXPECT_EQ(KeyAttribute(keyId, 9), u"3");
    // The whole certificate, read in pieces, and for the key itself.
    EXPECT_EQ(CertificateModulus(FromHex(KeyAttribute(keyId, 10))), Modulus(keyId));
  }
}

} // namespace
} // namespace zev::test
