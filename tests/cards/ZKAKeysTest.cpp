// ZKA card: key data of the signature application, card crypto, bank keys in software.
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ZKATestHelpers.h"
#include "crypto/HexCodec.h"
#include "errors/Messages.h"

namespace zev::cards {
namespace {

using namespace zkatest;
using crypto::Bytes;
using ZKAKeysTest = ZKACardFixture;

TEST(ZKAFindTlv, SearchesTheTopLevelOnly) {
  struct Case {
    const char* name;
    const char* text;
    const char* tag;
    const char* value;
  };
  const Case cases[] = {
      {"first", "9102FFFE8402ABCD", "91", "FFFE"},
      {"skips others", "9102FFFE8402ABCD", "84", "ABCD"},
      {"lowercase tag in text", "a10385020E01", "A1", "85020E"},
      {"nested not searched", "A1048502C000", "85", ""},
      {"tag 00 ends", "00029102FFFE", "91", ""},
      {"no length", "8402ABCD91", "91", ""},
      {"value past the end", "9104FFFE", "91", ""},
      {"empty value", "9100", "91", ""},
      {"odd text", "8402ABCD9", "91", ""},
      {"absent", "8402ABCD", "91", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZKAChipcard::FindTlv(c.text, c.tag), c.value) << c.name;
}

TEST_F(ZKAKeysTest, KeyNumbersAndVersionsDerivation) {
  struct Case {
    const char* name;
    CardLayout layout;
    const char* numbersBefore;
    const char* versionBefore;
    const char* version;
    const char* numbers;
    bool stored;
    bool twoKey;
    LONG k129[2], k134[2], k258[2];
    LONG certType;
  };
  const Case cases[] = {
      {"certificate", {}, "", "", "3", "003001003001003001", true, false, {3, 1}, {3, 1}, {3, 1}, 3},
      {"no certificate",
       {false, true},
       "",
       "",
       "5",
       "005001005001005001",
       true,
       false,
       {5, 1},
       {5, 1},
       {5, 1},
       0},
      {"two keys", {true, false}, "", "", "3", "003001003001", true, true, {3, 1}, {3, 1}, {3, 1}, 3},
      {"twelve digits",
       {},
       "012003014002",
       "",
       "12",
       "012003014002",
       false,
       false,
       {12, 3},
       {14, 2},
       {12, 3},
       3},
      {"eighteen digits",
       {},
       "001002003004005006",
       "3",
       "3",
       "001002003004005006",
       false,
       false,
       {1, 2},
       {3, 4},
       {5, 6},
       3},
      {"version only", {}, "", "7", "7", "007001007001007001", true, false, {7, 1}, {7, 1}, {7, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    fresh.ContactIndex = 1;
    fresh.BankCode = Text("1");
    fresh.KeyNumbersAndVersions = Text(c.numbersBefore);
    fresh.SecurityProcedureVersion = Text(c.versionBefore);
    ExpectCardKeys(script, c.layout);
    if (c.stored)
      ExpectStore(script, c.numbers);
    fresh.ReadCardKeys();
    EXPECT_TRUE(script.VerifyAllConsumed());

    EXPECT_TRUE(fresh.KeyDataRead);
    EXPECT_EQ(fresh.SecurityProcedureVersion.ToAnsi(), c.version);
    EXPECT_EQ(fresh.KeyNumbersAndVersions.ToAnsi(), c.numbers);
    EXPECT_EQ(fresh.TwoKeyCard, c.twoKey);
    const KeyRecord& k129 = fresh.RequireKeyRecord(129);
    const KeyRecord& k134 = fresh.RequireKeyRecord(134);
    const KeyRecord& k258 = fresh.RequireKeyRecord(258);
    EXPECT_EQ(
        (std::vector<LONG>{k129.Number, k129.Version, k134.Number, k134.Version, k258.Number, k258.Version}),
        (std::vector<LONG>{c.k129[0], c.k129[1], c.k134[0], c.k134[1], c.k258[0], c.k258[1]}));
    EXPECT_EQ(k129.CertificateType, c.certType);
    EXPECT_EQ(fresh.ReadKeyModulus(129).ToAnsi(), kModuli[1]);
    EXPECT_EQ(fresh.ReadKeyModulus(134).ToAnsi(), c.twoKey ? kModuli[1] : kModuli[2]);
    EXPECT_EQ(fresh.ReadKeyModulus(258).ToAnsi(), kModuli[0]);
    EXPECT_EQ(fresh.ReadKeyCertificate(129).ToAnsi(), c.layout.certificate ? kCertificate : "");
  }
}

TEST_F(ZKAKeysTest, ZeroCounterLeavesTheKeyRecordsAndModuliEmpty) {
  card.KeyNumbersAndVersions = Text("012003014002");
  card.RequireKeyRecord(129).Number = 42;
  CardLayout layout;
  layout.counter = "0000";
  ExpectCardKeys(script, layout);
  card.ReadCardKeys();
  EXPECT_EQ(card.RequireKeyRecord(129).Number, 42);
  EXPECT_EQ(card.RequireKeyRecord(258).Number, 0);
  EXPECT_TRUE(card.ReadKeyModulus(129).Empty());
  EXPECT_TRUE(card.ReadKeyModulus(258).Empty());
}

TEST_F(ZKAKeysTest, SetSecurityProcedureVersionReadsAgainAndStoresTheNewNumbers) {
  card.ContactIndex = 1;
  card.BankCode = Text("1");
  card.KeyDataRead = true;
  card.KeyNumbersAndVersions = Text("003001003001003001");
  ExpectCardKeys(script, {});
  script.Expect(kSelectNotepad, "")
      .Expect("00DC01D423F08120E003303031E103C30131E314CA12303037303031303037303031303037303031", "");
  card.SetSecurityProcedureVersion(Text("7").Get());
  EXPECT_EQ(card.RequireKeyRecord(134).Number, 7);
}

TEST_F(ZKAKeysTest, LoadKeysSetsTheStatesAndReadsTheKeyDataOnce) {
  card.KeyNumbersAndVersions = Text("012003014002");
  ExpectCardKeys(script, {});
  card.LoadKeys();
  card.LoadKeys();
  EXPECT_EQ(card.RequireKeyRecord(129).State, 16);
  EXPECT_EQ(card.RequireKeyRecord(134).State, 16);
  EXPECT_EQ(card.RequireKeyRecord(150).State, 0);
  EXPECT_EQ(card.RequireKeyRecord(145).State, 0);
  EXPECT_EQ(card.RequireKeyRecord(258).State, 8);
}

TEST_F(ZKAKeysTest, ReadBinaryFileStopsAtTheLastAddressableOffset) {
  char command[16];
  for (unsigned offset = 0; offset <= 0x7F80; offset += 128) {
    std::snprintf(command, sizeof command, "00B0%04X80", offset);
    script.Expect(command, "AA");
  }
  const Raised raised = Raise([&] { card.ReadBinaryFile(); });
  EXPECT_EQ(raised.code, E_FAIL);
  EXPECT_EQ(raised.description, MessageText(msg::kCardError));
  EXPECT_EQ(script.Commands().size(), 256u);
}

TEST_F(ZKAKeysTest, ReadBinaryFileRefusesAnswersLongerThanAsked) {
  script.Expect("00B0000080", std::string(258, 'A'));
  EXPECT_EQ(Raise([&] { card.ReadBinaryFile(); }).code, E_FAIL);
}

TEST_F(ZKAKeysTest, PublicModulusUpToItsField) {
  const std::string modulus(2048, 'C');
  const std::string file = "81820400" + modulus + "00";
  char command[16];
  for (unsigned offset = 0; offset * 2 < file.size(); offset += 128) {
    std::snprintf(command, sizeof command, "00B0%04X80", offset);
    const std::string piece = file.substr(offset * 2, 256);
    script.Expect(command, piece, piece.size() == 256 ? 0x9000 : 0x6282);
  }
  EXPECT_EQ(card.ReadPublicModulus(), modulus);

  script.Expect("00B0000080", "81820401", 0x6282);
  EXPECT_EQ(Raise([&] { card.ReadPublicModulus(); }).code, E_FAIL);
  script.Expect("00B0000080", "8182001001020304", 0x6282);
  EXPECT_EQ(Raise([&] { card.ReadPublicModulus(); }).code, E_FAIL);
  script.Expect("00B0000080", "7F4901020304", 0x6282);
  EXPECT_EQ(card.ReadPublicModulus(), "");
}

TEST_F(ZKAKeysTest, DerObjectIsReadInPiecesOfItsOwnLength) {
  const std::string object = "30820128" + std::string(2 * 296, 'D');
  script.Expect("00B0000080", object.substr(0, 256))
      .Expect("00B0008080", object.substr(256, 256))
      .Expect("00B001002C", object.substr(512));
  EXPECT_EQ(card.ReadDerObject(), object);

  struct Case {
    const char* name;
    const char* first;
  };
  const Case empties[] = {
      {"no DER sequence", "3181000401020304"}, {"zero length", "30820000"}, {"too short", "308200"}};
  for (const Case& c : empties) {
    script.Expect("00B0000080", c.first);
    EXPECT_EQ(card.ReadDerObject(), "") << c.name;
  }
  script.Expect("00B0000080", "30821FFD");
  EXPECT_EQ(Raise([&] { card.ReadDerObject(); }).code, E_FAIL);
}

TEST_F(ZKAKeysTest, MalformedFileIdentifiersAreNeverSelected) {
  script.Expect(kSelectSignatureApp, "")
      .Expect("00A4020C021F00", "")
      .Expect("00B0000080", "A1058503C00000", 0x6282);
  EXPECT_EQ(Raise([&] { card.ReadCardKeys(); }).code, E_FAIL);
  EXPECT_FALSE(card.KeyDataRead);
}

TEST_F(ZKAKeysTest, SignSendsTheDigestInfoForSha1) {
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF01234567";
  script.Expect(kSelectSignatureApp, "")
      .Expect("002241A40984030002FF89022313", "")
      .Expect("00880082233021300906052B0E03021A05000414" + digest + "00", "5A5A");
  EXPECT_EQ(card.SignMessageDigest(129, Text(digest).Get()).ToAnsi(), "5A5A");

  for (const std::string& bad : {digest.substr(1), digest + "0", "X" + digest.substr(1)})
    EXPECT_EQ(Raise([&] { card.SignMessageDigest(129, Text(bad).Get()); }).code, E_INVALIDARG) << bad;
}

TEST_F(ZKAKeysTest, DecipherChoosesTheEnvironmentOfTheCard) {
  const std::string cryptogram(256, '7');
  card.KeyDataRead = true;
  for (bool twoKey : {false, true}) {
    card.TwoKeyCard = twoKey;
    script.Expect(kSelectSignatureApp, "")
        .Expect("0022F301", "")
        .Expect(twoKey ? "002241B80684018280011A" : "002241B80C95014084038003FF89021130", "")
        .Expect("002A80868181" + cryptogram + "00", "0102");
    EXPECT_EQ(card.DecryptSessionKey(134, Text(cryptogram).Get()).ToAnsi(), "0102");
  }
}

TEST_F(ZKAKeysTest, DecipherRefusesWhatTheCommandCannotCarry) {
  for (const std::string& bad : {std::string(510, '1'), std::string(255, '1'), std::string(254, 'G')})
    EXPECT_EQ(Raise([&] { card.DecryptSessionKey(134, Text(bad).Get()); }).code, E_INVALIDARG) << bad.size();
  EXPECT_TRUE(script.Calls().empty());
}

// A generated 1024-bit key, so the software operations can be checked against the private key.
class TestKey {
public:
  TestKey() : key_(EVP_RSA_gen(1024), EVP_PKEY_free) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    modulus_.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2binpad(n, modulus_.data(), static_cast<int>(modulus_.size()));
    BN_free(n);
  }
  std::string ModulusHex() const { return crypto::BytesToHex(modulus_); }
  Bytes Private(const Bytes& value) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    Bytes out(modulus_.size());
    std::size_t length = out.size();
    EVP_PKEY_decrypt(ctx.get(), out.data(), &length, value.data(), value.size());
    return out;
  }
  static const TestKey& Shared() {
    static const TestKey key;
    return key;
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  Bytes modulus_;
};

TEST_F(ZKAKeysTest, EncryptSessionKeyPadsForTheBankKey) {
  const TestKey& key = TestKey::Shared();
  const std::string sessionKey = "00112233445566778899AABBCCDDEEFF";
  card.ImportPublicKey(150, Text(key.ModulusHex()).Get());
  const std::string first = card.EncryptSessionKey(150, Text(sessionKey).Get()).ToAnsi();
  const std::string second = card.EncryptSessionKey(150, Text(sessionKey).Get()).ToAnsi();
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(first, second);

  const Bytes block = key.Private(crypto::HexToBytes(first, 128));
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  for (std::size_t i = 2; i < 128 - 17; ++i)
    EXPECT_NE(block[i], 0x00) << i;
  EXPECT_EQ(block[128 - 17], 0x00);
  EXPECT_EQ(crypto::BytesToHex(block.data() + 128 - 16, 16), sessionKey);
}

TEST_F(ZKAKeysTest, EncryptSessionKeyNeedsAUsableCipherKey) {
  const std::string sessionKey(32, '1');
  struct Case {
    const char* name;
    LONG importedKey;
    std::size_t modulusDigits;
    const char16_t* description;
    int line;
  };
  const Case cases[] = {
      {"nothing imported", 0, 0, u"Missing BankCipherKey", 948},
      {"only the signature key", 145, 256, u"Missing BankCipherKey", 0},
      {"longer than the public-key operation", 150, 514, u"Public Key too long", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    if (c.importedKey)
      fresh.ImportPublicKey(c.importedKey, Text("C" + std::string(c.modulusDigits - 1, '1')).Get());
    const Raised raised = Raise([&] { fresh.EncryptSessionKey(150, Text(sessionKey).Get()); });
    EXPECT_EQ(raised.code, E_FAIL);
    EXPECT_EQ(raised.description, c.description);
    if (c.line) {
      EXPECT_EQ(raised.line, c.line);
    }
  }
  card.ImportPublicKey(150, Text(std::string(256, 'F')).Get());
  EXPECT_EQ(Raise([&] { card.EncryptSessionKey(150, Text(std::string(2048, '1')).Get()); }).line, 955);
  EXPECT_EQ(Raise([&] { card.EncryptSessionKey(150, Text(std::string(236, '1')).Get()); }).code, E_FAIL);
  EXPECT_EQ(card.EncryptSessionKey(150, Text(std::string(234, '1')).Get()).Length(), 256u);
}

TEST_F(ZKAKeysTest, VerifySignatureLooksOnlyAtTheDigestSuffix) {
  const TestKey& key = TestKey::Shared();
  const std::string digest = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
  card.ImportPublicKey(145, Text(key.ModulusHex()).Get());
  Bytes representative(128, 0x00);
  representative[1] = 0x5C;
  representative[50] = 0x77;
  const Bytes digestBytes = crypto::HexToBytes(digest, 20);
  std::copy(digestBytes.begin(), digestBytes.end(), representative.end() - 20);
  const std::string signature = crypto::BytesToHex(key.Private(representative));

  EXPECT_TRUE(card.VerifySignature(145, Text(digest).Get(), Text(signature).Get()));
  std::string otherDigest = digest;
  otherDigest[39] = '9';
  EXPECT_FALSE(card.VerifySignature(145, Text(otherDigest).Get(), Text(signature).Get()));
  EXPECT_FALSE(card.VerifySignature(145, Text(digest).Get(), Text("0102").Get()));
}

TEST_F(ZKAKeysTest, VerifySignatureLimits) {
  const std::string digest(40, '1');
  struct Case {
    const char* name;
    bool imported;
    std::string digest;
    std::size_t signatureDigits;
    HRESULT code;
    const char16_t* description;
    int line;
  };
  const Case cases[] = {
      {"signature of 2048 digits", true, digest, 2048, E_FAIL, u"Signature too long", 1165},
      {"digest of 2048 digits", true, std::string(2048, '1'), 256, E_FAIL, u"MessageDigest too long", 1169},
      {"above the public-key operation", true, digest, 514, E_FAIL, u"Signature too long", 0},
      {"no bank signature key", false, digest, 256, E_FAIL, u"Missing BankSignatureKey", 0},
      {"digest too short", true, digest.substr(2), 256, E_INVALIDARG, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    if (c.imported)
      fresh.ImportPublicKey(145, Text(std::string(256, 'E')).Get());
    const Raised raised = Raise([&] {
      fresh.VerifySignature(145, Text(c.digest).Get(), Text(std::string(c.signatureDigits, '3')).Get());
    });
    EXPECT_EQ(raised.code, c.code);
    if (c.description) {
      EXPECT_EQ(raised.description, c.description);
    }
    if (c.line) {
      EXPECT_EQ(raised.line, c.line);
    }
  }
}

TEST_F(ZKAKeysTest, ImportPublicKeyLimits) {
  const std::u16string tooShort =
      u"Der öffentliche Schlüssel des Kreditinstituts ist für die von Ihnen verwendete Chipkarte zu kurz. "
      u"Bitte stellen Sie in ihren HBCI Kontaktdaten die verwendete HBCI Version auf 3.0 um.";
  struct Case {
    const char* name;
    LONG keyId;
    std::size_t digits;
    HRESULT code;
    int line;
    LONG length;
  };
  const Case cases[] = {
      {"255 digits", 150, 255, E_FAIL, 1222, 0},  {"256 digits", 150, 256, S_OK, 0, 128},
      {"2047 digits", 145, 2047, S_OK, 0, 1023},  {"2048 digits", 145, 2048, E_FAIL, 1226, 0},
      {"unknown key", 129, 256, E_FAIL, 1240, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    const Raised raised =
        Raise([&] { fresh.ImportPublicKey(c.keyId, Text(std::string(c.digits, '9')).Get()); });
    EXPECT_EQ(raised.code, c.code);
    EXPECT_EQ(raised.line, c.line);
    EXPECT_EQ(fresh.BankKeyLength, c.length);
    if (c.line == 1222) {
      EXPECT_EQ(raised.description, tooShort);
    }
  }
  EXPECT_EQ(Raise([&] { card.ImportPublicKey(150, nullptr); }).line, 1222);
}

TEST_F(ZKAKeysTest, BankKeyLengthIsSharedByBothBankKeys) {
  card.ImportPublicKey(150, Text(std::string(256, 'A')).Get());
  card.ImportPublicKey(145, Text(std::string(512, 'B')).Get());
  EXPECT_EQ(card.BankKeyLength, 256);
  EXPECT_EQ(card.ReadKeyModulus(145).ToAnsi(), std::string(512, 'B'));
  EXPECT_EQ(card.ReadKeyModulus(150).ToAnsi(), std::string(256, 'A') + std::string(256, '0'));
}

TEST_F(ZKAKeysTest, KeyIdsWithoutAMeaningOnThisCard) {
  const Raised missing = Raise([&] { card.ReadKeyModulus(145); });
  EXPECT_EQ(missing.line, 1258);
  EXPECT_EQ(missing.description, u"Missing BankCipherKey");
  const Raised unknown = Raise([&] { card.ReadKeyModulus(142); });
  EXPECT_EQ(unknown.line, 1294);
  EXPECT_EQ(unknown.description, u"Unknown KeyID in ReadKeyModulus");
  EXPECT_TRUE(card.ReadKeyCertificate(134).Empty());

  const Raised activate = Raise([&] { card.ActivateKey(142); });
  EXPECT_EQ(activate.code, E_NOTIMPL);
  EXPECT_EQ(activate.line, 1316);
  EXPECT_EQ(activate.description, MessageText(msg::kCardNotSupported));
  for (LONG keyId : {129, 134, 145, 150, 258}) {
    card.ActivateKey(keyId);
    EXPECT_EQ(card.RequireKeyRecord(keyId).State, 16) << keyId;
  }
  EXPECT_TRUE(script.Calls().empty());
}

TEST_F(ZKAKeysTest, RandomBytesNeedTwoFullChallenges) {
  script.Expect("0084000008", "0102030405060708").Expect("0084000008", "1112131415161718");
  EXPECT_EQ(card.GetRandomBytes().ToAnsi(), "01020304050607081112131415161718");
  script.Expect("0084000008", "0102030405060708").Expect("0084000008", "11121314");
  EXPECT_TRUE(card.GetRandomBytes().Empty());
}

TEST_F(ZKAKeysTest, SignatureIdCountsDownFromTheCardCounter) {
  struct Case {
    const char* record;
    LONG id;
  };
  for (const Case& c : {Case{"9102FFFE8406A0B0C0D00E02", 1}, Case{"8406A0B0C0D00E02", 65535}}) {
    script.Expect(kSelectSignatureApp, "")
        .Expect("0022F301", "")
        .Expect(kSelectDescriptions, "")
        .Expect("00B2020400", c.record);
    EXPECT_EQ(card.GetSignatureID(), c.id) << c.record;
  }
}

} // namespace
} // namespace zev::cards
