/*
 * Runs one host session from login to contact edit against a terminal that is told beforehand
 * which card commands to expect and what to answer. The test keeps its own copy of the contact
 * record and changes it as the module should, so later expected writes contain the earlier edits
 * and the steps cannot be reordered. A software RSA key plays the bank: its private half undoes or
 * produces what the module handles with the public half. The last check asks that no scripted
 * command is left over.
 */
#include <gtest/gtest.h>

#include "SecurityModuleFixture.h"
#include "crypto/PublicKeyOps.h"
#include "support/TestRsaKey.h"

namespace zev::test {
namespace {

using namespace orlanet;

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i)
    result += text;
  return result;
}

// Widens one char to one UTF-16 unit, which is right for ASCII such as the hex texts used here.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The bank key block the card receives for key 150 of contact 1, for a modulus of 96 significant bytes.
Bytes EncipherKeyBlock(const Bytes& modulus) {
  Bytes block = {0x96, 0x00, 0x8E, 0x8A, 0x0F, 0x80, 0x01, 0x02, 0x80, 0x8E,
                 0x08, 0x01, 0x01, 0x10, 96,   0x13, 0x04, 0x00, 32,   0x96};
  block.reserve(154);
  block.insert(block.end(), modulus.begin(), modulus.end());
  block.insert(block.end(), {0x00, 0x01, 0x00, 0x01});
  // 20 header bytes, 96 of modulus and 4 of exponent (00010001, which is 65537) make 120, so 34
  // zero bytes fill the block up to 154. That is the 9A in the length byte of the write command
  // that carries it.
  block.resize(154, 0x00);
  return block;
}

class HostRoadTest : public SecurityModuleTest {};

TEST_F(HostRoadTest, AuthenticateSignImportEncryptVerifyDecryptAndEditAContact) {
  TestRsaKey bank(768);
  Bytes modulus = bank.Modulus();
  Bytes record = Record();
  // The PIN block holds the four digits 1234 followed by F as filler. The record passed here is
  // the state from which all later edits start.
  ExpectOrlanetLogin("0020001008241234FFFFFFFFFF", record, 1, 0x00);
  ASSERT_EQ(Login(u"1234", u"1"), S_OK);

  std::u16string value;
  EXPECT_EQ(Parameter(u"IsAuthenticated", value).hr, S_OK);
  EXPECT_EQ(value, u"1");
  ASSERT_EQ(Parameter(u"XML", value).hr, S_OK);
  EXPECT_NE(value.find(u"<SecurityMediaID>1</SecurityMediaID>"), std::u16string::npos);
  EXPECT_NE(value.find(u"<Type>Orlanet</Type>"), std::u16string::npos);
  EXPECT_NE(value.find(u"<BankCode>12030000</BankCode>"), std::u16string::npos);

  // The first key operation loads the key states and the bank moduli once.
  std::string digest = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
  // 91 and 96 are the key numbers 145 and 150 in hex. Key 145 answers with the bank's modulus, key
  // 150 with zeros, so 150 has to be imported further down. After the signature the counter record
  // is read as 7 and written back as 8, the value SignatureID then reports.
  terminal->Expect("80F09C00019100", PublicKeyAnswer(modulus))
      .Expect("80F09C00019600", PublicKeyAnswer(Bytes(96, 0x00)))
      .Expect("002241B606840101830101", "")
      .Expect("002A908114" + digest, "")
      .Expect("002A9E9A00", Repeat("5a", 96))
      .Expect("00B2018400", "00000007")
      .Expect("00DC01840400000008", "");
  BSTR digestText = SysAllocString(Wide(digest).c_str());
  BSTR signature = nullptr;
  ASSERT_EQ(security->SignMessageDigest(129, digestText, &signature), S_OK);
  EXPECT_EQ(Take(signature), Wide(Repeat("5A", 96)));
  SysFreeString(digestText);
  EXPECT_EQ(Parameter(u"SignatureID", value).hr, S_OK);
  EXPECT_EQ(value, u"8");

  // The key number 5 and version 2 of the import appear in the record as 005 and 002. The whole
  // record of 200 bytes (C8) is written first, then the key block goes to its own file.
  record[163] = 0x00;
  Put(record, 164, "005002");
  terminal->Expect("00DC0194C8" + crypto::BytesToHex(record), "")
      .Expect("00A4000002B300", "")
      .Expect("00D6009B9A" + crypto::BytesToHex(EncipherKeyBlock(modulus)), "");
  BSTR modulusText = SysAllocString(crypto::BytesToHexW(modulus).c_str());
  ASSERT_EQ(security->ImportPublicKey(150, 5, 2, modulusText, 0, nullptr), S_OK);
  SysFreeString(modulusText);

  BSTR sessionKey = SysAllocString(u"00112233445566778899AABBCCDDEEFF");
  BSTR cryptogram = nullptr;
  ASSERT_EQ(security->EncryptSessionKey(150, sessionKey, &cryptogram), S_OK);
  std::u16string cryptogramText = Take(cryptogram);
  ASSERT_EQ(cryptogramText.size(), 192u);
  Bytes plain = bank.PrivateOperation(crypto::HexToBytes(cryptogramText, 96));
  // 160 zero digits are 80 bytes, and with the 16-byte session key they fill the 96-byte block.
  EXPECT_EQ(crypto::BytesToHexW(plain), std::u16string(160, u'0') + u"00112233445566778899AABBCCDDEEFF");
  SysFreeString(sessionKey);

  Bytes bankDigest(20, 0x42);
  // One bit less than the modulus, 767 here, keeps the representative below it, as the private
  // operation requires.
  Bytes representative = crypto::Iso9796Representative(bankDigest.data(), 96, bank.Bits() - 1);
  BSTR bankDigestText = SysAllocString(crypto::BytesToHexW(bankDigest).c_str());
  BSTR bankSignature = SysAllocString(crypto::BytesToHexW(bank.PrivateOperation(representative)).c_str());
  VARIANT_BOOL good = VARIANT_FALSE;
  ASSERT_EQ(security->VerifySignature(145, bankDigestText, bankSignature, &good), S_OK);
  EXPECT_EQ(good, -1);
  // Changes one digit in place and keeps it valid hex. A signature that does not match is a result
  // and not an error: the call still returns S_OK.
  bankSignature[5] = bankSignature[5] == u'0' ? u'1' : u'0';
  ASSERT_EQ(security->VerifySignature(145, bankDigestText, bankSignature, &good), S_OK);
  EXPECT_EQ(good, VARIANT_FALSE);
  SysFreeString(bankDigestText);
  SysFreeString(bankSignature);

  // The data is 97 bytes (61): a leading 00 and the 96 of the cryptogram. The host's lower-case
  // hex goes out as the same bytes, and the short answer comes back without padding.
  terminal->Expect("002241B806840106830106", "").Expect("002A80866100" + Repeat("EE", 96) + "00", "CAFE0123");
  BSTR encrypted = SysAllocString(Wide(Repeat("ee", 96)).c_str());
  BSTR decrypted = nullptr;
  ASSERT_EQ(security->DecryptSessionKey(134, encrypted, &decrypted), S_OK);
  EXPECT_EQ(Take(decrypted), u"CAFE0123");
  SysFreeString(encrypted);

  // No card command is scripted for these reads. An absent attribute gives S_OK with a null BSTR,
  // which the present column tells apart from an empty text.
  struct {
    LONG key, attribute;
    std::u16string expected;
    bool present;
  } attributes[] = {
      {145, 1, u"7", true},  {145, 6, u"12", true}, {145, 7, u"3", true},
      {145, 9, u"", false},  {150, 1, u"7", true},  {150, 6, u"5", true},
      {150, 7, u"2", true},  {134, 1, u"16", true}, {129, 1, u"7", true},
      {129, 10, u"", false}, {129, 3, u"", false},  {145, 8, crypto::BytesToHexW(modulus), true},
  };
  for (const auto& a : attributes) {
    SCOPED_TRACE(testing::Message() << a.key << "/" << a.attribute);
    BSTR out = nullptr;
    ASSERT_EQ(security->get_KeyAttribute(a.key, a.attribute, &out), S_OK);
    EXPECT_EQ(out != nullptr, a.present);
    EXPECT_EQ(Take(out), a.expected);
  }

  // The field is filled up with spaces, so nothing of a longer old address remains. Reading it
  // back gives the text without them.
  Put(record, 64, "hbci.bank.de                ");
  terminal->Expect("00DC0194C8" + crypto::BytesToHex(record), "");
  EXPECT_EQ(PutParameter(u"CommunicationsAddress", u"hbci.bank.de").hr, S_OK);
  EXPECT_EQ(Parameter(u"CommunicationsAddress", value).hr, S_OK);
  EXPECT_EQ(value, u"hbci.bank.de");
  EXPECT_TRUE(terminal->VerifyAllConsumed());
}

} // namespace
} // namespace zev::test
