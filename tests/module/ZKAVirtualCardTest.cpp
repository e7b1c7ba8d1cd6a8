// The module object on a virtual ZKA card, as a host uses it, on every variant of the card (three
// keys or one key for signing and deciphering, with and without certificate): login, contacts kept
// on the card, signatures checked with the card's key, deciphering, random bytes, signature IDs,
// bank keys, PIN handling.
#include "VirtualCardHost.h"

#include "sim/RsaKey.h"

namespace zev::test {
namespace {

// Runs the module object against a simulated ZKA card and compares what it reports with what the
// card image holds. The fixture writes a fresh image for each test from the variant's options and
// connects an object to it. Tests log in first, then read or change parameters, keys or the PIN.
// Where a change must have reached the card, Reconnect replaces both object and terminal, so the
// values read afterwards come from the image. Refusals by the card are forced by giving the
// terminal an answer for a coming command, and keypad input is queued on the terminal before the
// call that uses it.
constexpr const char16_t* kPin = u"12345";
// Twenty bytes, the length of a SHA-1 digest, which the signature check with the card's public key
// requires.
constexpr const char16_t* kDigest = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
// Sixteen bytes, in upper-case hex because results are compared with it as text.
constexpr const char16_t* kSessionKey = u"00112233445566778899AABBCCDDEEFF";

struct Variant {
  // Becomes the suffix of the test's name, so it must be unique among the variants and hold only
  // characters googletest accepts there.
  const char* name;
  // When set, keys 129 and 134 are the same RSA key and show the same modulus.
  bool twoKeys;
  bool withCertificate;
};

class ZKAVirtualCardTest : public VirtualCardHost, public testing::WithParamInterface<Variant> {
protected:
  // The base SetUp initialises COM, which has to happen before NewCard creates the module object.
  void SetUp() override {
    VirtualCardHost::SetUp();
    NewCard(Options());
  }
  sim::NewCardOptions Options() const {
    sim::NewCardOptions options;
    options.kind = sim::CardKind::ZKA;
    // The same PIN as kPin in narrow form; the two have to be changed together.
    options.pin = "12345";
    options.zkaTwoKeys = GetParam().twoKeys;
    options.withCertificate = GetParam().withCertificate;
    // Read back as SignatureID: 41 before the first signature and 42 after it.
    options.signatureCounter = 41;
    sim::NewContact contact;
    contact.bankName = "Testbank";
    contact.bankCode = "10020030";
    contact.userId = "TESTUSER";
    contact.customerId = "CUSTOMER1";
    contact.commAddress = "hbci.example.de";
    // Slot 1 is empty, the contact is in slot 2.
    options.contacts = {sim::NewContact{.countryCode = ""}, contact};
    return options;
  }
  // Without a security media ID the card's default contact, which is in slot 2.
  HostResult Login(const char16_t* pin, const char16_t* mediaId = u"") {
    // The base's default media ID is 1, which here would name the empty slot. This overload hides
    // the base's, so tests in this class get the empty ID instead.
    return VirtualCardHost::Login(pin, mediaId);
  }
  // The version the card's key numbers carry: 3 with a certificate, 5 without.
  const char16_t* Version() const { return GetParam().withCertificate ? u"3" : u"5"; }
};

TEST_P(ZKAVirtualCardTest, LoginTakesTheDefaultContact) {
  ASSERT_EQ(Login(kPin, u"").hr, S_OK);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"1");
  EXPECT_EQ(Parameter(u"ContactIndex"), u"2");
  EXPECT_EQ(Parameter(u"ContactCapacity"), u"9");
  // Options sets no country code for this contact, so this value comes from the default in
  // NewContact, as does the communications service below.
  EXPECT_EQ(Parameter(u"CountryCode"), u"280");
  EXPECT_EQ(Parameter(u"BankCode"), u"10020030");
  EXPECT_EQ(Parameter(u"UserID"), u"TESTUSER");
  EXPECT_EQ(Parameter(u"BankUserID"), u"TESTUSER");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER1");
  EXPECT_EQ(Parameter(u"CommunicationsService"), u"2");
  EXPECT_EQ(Parameter(u"CommunicationsAddress"), u"hbci.example.de");
  EXPECT_EQ(Parameter(u"CanChangePassphrase"), u"1");
  EXPECT_EQ(Parameter(u"CustomerSystemStatus"), u"1");
  EXPECT_EQ(Parameter(u"KeyTransmitStatus"), u"01");
  EXPECT_FALSE(Parameter(u"CID").empty());

  // Only fragments are looked for, so the order and the other content of the XML are left open.
  const std::u16string xml = Parameter(u"XML");
  for (const char16_t* part : {u"<SecurityMediaID>2</SecurityMediaID>", u"<Type>ZKA</Type>",
                               u"<BankName>Testbank</BankName>", u"<UserID>TESTUSER</UserID>"})
    EXPECT_NE(xml.find(part), std::u16string::npos) << Bstr(part).ToAnsi() << " in " << Bstr(xml).ToAnsi();
  // The key numbers come from the contact record.
  EXPECT_EQ(KeyAttribute(129, 6), Version());
  EXPECT_EQ(Parameter(u"SecurityProcedureVersion"), Version());
}

// Changes the contact in slot 2, fills slot 1, then reads both back through a new object. The old
// contact must keep the fields that were not put, and filling slot 1 must not disturb it.
TEST_P(ZKAVirtualCardTest, ContactsWrittenAreOnTheCard) {
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  ASSERT_EQ(Put(u"UserID", u"NEWUSER").hr, S_OK);
  ASSERT_EQ(Put(u"CommunicationsAddress", u"banking.example.de").hr, S_OK);
  ASSERT_EQ(Put(u"BankHash", u"00112233445566778899AABBCCDDEEFF00112233").hr, S_OK);
  // A new contact in the empty first slot.
  ASSERT_EQ(Put(u"ContactIndex", u"1").hr, S_OK);
  ASSERT_EQ(Put(u"PepareNewContact", u"").hr, S_OK);
  ASSERT_EQ(Put(u"CountryCode", u"280").hr, S_OK);
  ASSERT_EQ(Put(u"BankCode", u"50010517").hr, S_OK);
  ASSERT_EQ(Put(u"UserID", u"OTHER").hr, S_OK);
  ASSERT_EQ(Put(u"CommunicationsService", u"2").hr, S_OK);

  // Without the new object the values below could come from the old one's memory instead of the
  // card.
  Reconnect();
  ASSERT_EQ(Login(kPin, u"2").hr, S_OK);
  EXPECT_EQ(Parameter(u"BankCode"), u"10020030");
  EXPECT_EQ(Parameter(u"UserID"), u"NEWUSER");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER1");
  EXPECT_EQ(Parameter(u"CommunicationsAddress"), u"banking.example.de");
  EXPECT_EQ(Parameter(u"BankHash"), u"00112233445566778899AABBCCDDEEFF00112233");
  // The empty media ID chose slot 2 while slot 1 was empty. Now that slot 1 is filled the same
  // login takes slot 1, and after the erase below it falls back to slot 2.
  ASSERT_EQ(Login(kPin, u"").hr, S_OK);
  EXPECT_EQ(Parameter(u"ContactIndex"), u"1");
  EXPECT_EQ(Parameter(u"BankCode"), u"50010517");
  EXPECT_EQ(Parameter(u"UserID"), u"OTHER");
  // No transmit status or key version was put for the new contact, so these are the values a
  // prepared contact starts with.
  EXPECT_EQ(Parameter(u"KeyTransmitStatus"), u"01");
  EXPECT_EQ(Parameter(u"SecurityProcedureVersion"), Version());

  ASSERT_EQ(Put(u"EraseCurrentContact", u"").hr, S_OK);
  Reconnect();
  ASSERT_EQ(Login(kPin, u"").hr, S_OK);
  EXPECT_EQ(Parameter(u"ContactIndex"), u"2");
}

TEST_P(ZKAVirtualCardTest, RefusedBankHashOrTransmitStatusIsNotKept) {
  const struct {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {{u"BankHash", u"00112233445566778899AABBCCDDEEFF00112233"}, {u"KeyTransmitStatus", u"02"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Bstr(c.name).ToAnsi());
    // Each case starts from a new image, because the case before has changed the user ID on its
    // card.
    NewCard(Options());
    ASSERT_EQ(Login(kPin).hr, S_OK);
    // Read before the answer is scripted: the answer is meant for the second command from there,
    // and another card access in between could shift it onto the wrong one.
    const std::u16string before = Parameter(c.name);
    // SELECT of the NOTEPAD application, then the UPDATE RECORD, which the card refuses.
    terminal->AnswerCommand(2, 0x6581);
    // The low word of the HRESULT is the status word the card answered with, here 6581.
    EXPECT_EQ(Put(c.name, c.value).hr, static_cast<HRESULT>(0x80046581));
    EXPECT_EQ(Parameter(c.name), before);
    // This later write succeeds. Had the object kept the refused value in memory, it could reach
    // the card along with the user ID, which the reads after Reconnect would show.
    ASSERT_EQ(Put(u"UserID", u"NEWUSER").hr, S_OK);
    Reconnect();
    ASSERT_EQ(Login(kPin).hr, S_OK);
    EXPECT_EQ(Parameter(u"UserID"), u"NEWUSER");
    EXPECT_EQ(Parameter(c.name), before);
  }
}

// Version 7 differs from both starting values, 3 and 5, so the change shows in all variants. It
// must take effect at once in the object and still be there after a new login.
TEST_P(ZKAVirtualCardTest, SecurityProcedureVersionRenumbersTheKeys) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  ASSERT_EQ(Put(u"SecurityProcedureVersion", u"7").hr, S_OK);
  EXPECT_EQ(KeyAttribute(129, 6), u"7");
  // A single digit is accepted but read back with two, so 3 becomes 03.
  ASSERT_EQ(Put(u"KeyTransmitStatus", u"3").hr, S_OK);
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(Parameter(u"SecurityProcedureVersion"), u"7");
  EXPECT_EQ(Parameter(u"KeyTransmitStatus"), u"03");
  // One put changes the version of all three keys, while attribute 7 stays at 1.
  for (LONG keyId : {129, 134, 258}) {
    EXPECT_EQ(KeyAttribute(keyId, 6), u"7") << keyId;
    EXPECT_EQ(KeyAttribute(keyId, 7), u"1") << keyId;
  }
}

// The signature is checked by OpenSSL with the modulus read from the card, so the module's own
// verification plays no part in the result.
TEST_P(ZKAVirtualCardTest, SignatureVerifiesWithTheCardsKeyAndCounts) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(SignatureId(), 41);
  Bstr signature;
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put()), S_OK);
  EXPECT_EQ(SignatureId(), 42);

  const CardPublicKey key(Modulus(129));
  ASSERT_TRUE(key.Valid());
  EXPECT_TRUE(key.VerifyPkcs1Sha1(FromHex(kDigest), FromHex(signature.View())));
  crypto::Bytes otherDigest = FromHex(kDigest);
  // Flips the lowest bit of the last of the twenty bytes, B4 to B5, to show that the check can
  // fail at all.
  otherDigest[19] ^= 1;
  EXPECT_FALSE(key.VerifyPkcs1Sha1(otherDigest, FromHex(signature.View())));

  // A new session still reads 42, so the counter is kept on the card and not in the object.
  Reconnect();
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(SignatureId(), 42);
}

// The session key is enciphered outside the module with the public key of 134, and
// DecryptSessionKey has to return it with the PKCS #1 padding removed.
TEST_P(ZKAVirtualCardTest, DeciphersWhatWasEncipheredToItsKey) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  const crypto::Bytes modulus = Modulus(134);
  if (GetParam().twoKeys)
    EXPECT_EQ(modulus, Modulus(129));
  else
    EXPECT_NE(modulus, Modulus(129));
  const CardPublicKey key(modulus);
  ASSERT_TRUE(key.Valid());
  const crypto::Bytes cryptogram = key.Encipher(FromHex(kSessionKey), RSA_PKCS1_PADDING);
  ASSERT_FALSE(cryptogram.empty());
  Bstr plain;
  const HostResult result =
      Observe(security->DecryptSessionKey(134, Bstr(crypto::BytesToHexW(cryptogram)).Get(), plain.Put()));
  ASSERT_EQ(result.hr, S_OK) << Bstr(result.description).ToAnsi();
  EXPECT_EQ(plain.View(), kSessionKey);
}

// Checks single attributes per key number; only 129 has a certificate, and only in the certificate
// variants. Elsewhere attributes 9 and 10 must read as empty with S_OK, since KeyAttribute expects
// success for every read.
TEST_P(ZKAVirtualCardTest, KeyAttributes) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  const std::u16string version = Version();
  struct {
    LONG keyId;
    LONG attribute;
    std::u16string value;
  } const cases[] = {
      {129, 1, u"16"},   {129, 6, version}, {129, 7, u"1"}, {129, 9, GetParam().withCertificate ? u"3" : u""},
      {134, 1, u"16"},   {134, 6, version}, {134, 7, u"1"}, {134, 9, u""},
      {258, 6, version}, {258, 7, u"1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyAttribute(c.keyId, c.attribute), c.value) << c.keyId << "/" << c.attribute;
  // The certificate is tied to the key through its modulus: the one parsed from the DER bytes must
  // equal the one read as attribute 8.
  const std::u16string certificate = KeyAttribute(129, 10);
  if (GetParam().withCertificate)
    EXPECT_EQ(CertificateModulus(FromHex(certificate)), Modulus(129));
  else
    EXPECT_EQ(certificate, u"");
  EXPECT_EQ(KeyAttribute(134, 10), u"");
  EXPECT_EQ(Modulus(258).size(), Modulus(129).size());
  EXPECT_NE(Modulus(258), Modulus(129));
}

TEST_P(ZKAVirtualCardTest, RandomBytesFromTheCard) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  const std::u16string first = Parameter(u"RandomBytes");
  // Sixteen bytes as 32 hex digits. The second read must differ, which a value cached by the
  // object would not.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
  EXPECT_NE(Parameter(u"RandomBytes"), first);
}

// The test generates the bank's key pairs and imports only the moduli, so it can decipher what the
// module enciphers and sign what the module verifies.
TEST_P(ZKAVirtualCardTest, BankKeysImportedAreUsed) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  const sim::RsaKey bankSignature = sim::RsaKey::Generate(1024);
  const sim::RsaKey bankEncryption = sim::RsaKey::Generate(1024);
  ASSERT_EQ(security->ImportPublicKey(145, 12, 3, Bstr(crypto::BytesToHexW(bankSignature.Modulus())).Get(), 0,
                                      nullptr),
            S_OK);
  ASSERT_EQ(security->ImportPublicKey(150, 13, 4, Bstr(crypto::BytesToHexW(bankEncryption.Modulus())).Get(),
                                      0, nullptr),
            S_OK);
  EXPECT_EQ(KeyAttribute(150, 1), u"7");
  // The second argument of ImportPublicKey comes back as attribute 6: 13 for key 150.
  EXPECT_EQ(KeyAttribute(150, 6), u"13");
  EXPECT_EQ(Modulus(150), bankEncryption.Modulus());

  Bstr cryptogram;
  ASSERT_EQ(security->EncryptSessionKey(150, Bstr(kSessionKey).Get(), cryptogram.Put()), S_OK);
  const auto deciphered = bankEncryption.Pkcs1Decipher(FromHex(cryptogram.View()));
  ASSERT_TRUE(deciphered);
  EXPECT_EQ(crypto::BytesToHexW(*deciphered), kSessionKey);

  const auto bankSigned = bankSignature.Pkcs1Sign(FromHex(kDigest));
  ASSERT_TRUE(bankSigned);
  VARIANT_BOOL good = VARIANT_FALSE;
  ASSERT_EQ(security->VerifySignature(145, Bstr(kDigest).Get(), Bstr(crypto::BytesToHexW(*bankSigned)).Get(),
                                      &good),
            S_OK);
  EXPECT_EQ(good, VARIANT_TRUE);
  crypto::Bytes tampered = *bankSigned;
  tampered[5] ^= 0x01;
  // A wrong signature is a result and not an error: the call returns S_OK and the verdict is in
  // the output. As that variable still holds VARIANT_TRUE from the check before, the call has to
  // overwrite it.
  ASSERT_EQ(
      security->VerifySignature(145, Bstr(kDigest).Get(), Bstr(crypto::BytesToHexW(tampered)).Get(), &good),
      S_OK);
  EXPECT_EQ(good, VARIANT_FALSE);
}

TEST_P(ZKAVirtualCardTest, WrongPinTellsTheTriesLeft) {
  const HostResult result = Login(u"54321");
  // The status word 63C2 is in the low word, and its last digit is the number of tries left, the
  // same 2 that ends the message.
  EXPECT_EQ(result.hr, static_cast<HRESULT>(0x800463C2));
  EXPECT_EQ(result.description, std::u16string(kMessage12Prefix) + u"2");
  // On the keypad a refused PIN only ends the login.
  SetKeypadSetting(u"1");
  Reconnect();
  // Queued after Reconnect, which replaces the terminal and with it anything queued earlier.
  terminal->QueueKeypadPin("54321");
  EXPECT_EQ(security->AuthenticateUI(Bstr(u"").Get()), S_FALSE);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"0");
  Reconnect();
  // After two wrong entries the right PIN still logs in, typed, although the keypad setting is on.
  EXPECT_EQ(Login(kPin).hr, S_OK);
}

// Follows the PIN from 12345 to 67890 as typed text and on to 13579 on the keypad, logging in
// through a new object after each change.
TEST_P(ZKAVirtualCardTest, PinChangedTypedAndOnTheReader) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  ASSERT_EQ(security->ChangePassphrase(Bstr(u"67890").Get()), S_OK);
  Reconnect();
  EXPECT_EQ(Login(kPin).hr, static_cast<HRESULT>(0x800463C2));
  Reconnect();
  ASSERT_EQ(Login(u"67890").hr, S_OK);

  // On the reader's keypad: login, then the old and the new PIN for the change.
  SetKeypadSetting(u"1");
  Reconnect();
  terminal->QueueKeypadPin("67890");
  ASSERT_EQ(security->AuthenticateUI(Bstr(u"").Get()), S_OK);
  terminal->QueueKeypadPin("67890");
  terminal->QueueKeypadPin("13579");
  // A null passphrase moves the change to the keypad, which takes the queued PINs in order: first
  // the old one, then the new.
  EXPECT_EQ(security->ChangePassphrase(nullptr), S_OK);
  terminal->QueueKeypadCancel();
  // A cancelled entry gives S_FALSE and leaves the PIN alone, as the login with 13579 below shows.
  EXPECT_EQ(security->ChangePassphrase(nullptr), S_FALSE);
  Reconnect();
  terminal->QueueKeypadPin("13579");
  EXPECT_EQ(security->AuthenticateUI(Bstr(u"").Get()), S_OK);
}

TEST_P(ZKAVirtualCardTest, PinChangedOnTheCardIsKeptWhenTheVerifyAfterItFails) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  // CHANGE REFERENCE DATA reaches the card; the VERIFY that follows is refused.
  terminal->AnswerCommand(2, 0x63C2);
  // The error is that of the VERIFY. The card already holds 67890 at this point, so a failed
  // result does not mean that the old PIN still applies.
  EXPECT_EQ(security->ChangePassphrase(Bstr(u"67890").Get()), static_cast<HRESULT>(0x800463C2));
  // The next change sends the PIN the card holds.
  ASSERT_EQ(security->ChangePassphrase(Bstr(u"13579").Get()), S_OK);
  Reconnect();
  EXPECT_EQ(Login(u"13579").hr, S_OK);
}

// The refusal is E_INVALIDARG and not a card status, and it also ends the login that was in place.
TEST_P(ZKAVirtualCardTest, EmptyPinIsRefusedEvenOnAVerifiedCard) {
  ASSERT_EQ(Login(kPin).hr, S_OK);
  EXPECT_EQ(Login(u"").hr, E_INVALIDARG);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"0");
}

TEST_P(ZKAVirtualCardTest, TransportPinLogsInAndAsksForAChange) {
  sim::NewCardOptions options = Options();
  options.transportState = true;
  NewCard(options);
  const HostResult result = Login(kPin);
  // An error code, yet the login stands: IsAuthenticated reads 1 and the PIN can be changed at
  // once. A caller must not take this result for a failed login.
  EXPECT_EQ(result.hr, static_cast<HRESULT>(0x8010006F));
  EXPECT_EQ(result.description, kMessage5);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"1");
  ASSERT_EQ(security->ChangePassphrase(Bstr(u"24680").Get()), S_OK);
  Reconnect();
  EXPECT_EQ(Login(u"24680").hr, S_OK);

  // The same from the reader's keypad.
  NewCard(options);
  SetKeypadSetting(u"1");
  // Has to follow NewCard, whose Reconnect creates the terminal this entry is queued on.
  terminal->QueueKeypadPin("12345");
  const HostResult keypad = Observe(security->AuthenticateUI(Bstr(u"").Get()));
  EXPECT_EQ(keypad.hr, static_cast<HRESULT>(0x8010006F));
  EXPECT_EQ(keypad.description, kMessage5);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"1");
}

// The two flags are the one-key and the certificate choice, in that order, and the four rows cover
// every combination.
INSTANTIATE_TEST_SUITE_P(Variants, ZKAVirtualCardTest,
                         testing::Values(Variant{"ThreeKeys", false, false},
                                         Variant{"ThreeKeysCertificate", false, true},
                                         Variant{"TwoKeys", true, false},
                                         Variant{"TwoKeysCertificate", true, true}),
                         [](const testing::TestParamInfo<Variant>& row) { return row.param.name; });

} // namespace
} // namespace zev::test
