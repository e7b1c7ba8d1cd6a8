// ZKA card: key data of the signature application, card crypto, bank keys in software.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ZKATestHelpers.h"
#include "crypto/HexCodec.h"
#include "errors/Messages.h"
#include "support/TestRsaKey.h"

namespace zev::cards {
namespace {

using namespace zkatest;
using crypto::Bytes;
using ZKAKeysTest = ZKACardFixture;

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
    ZKAChipcardTestSeam(fresh).NotepadRecordsRead() = 1;
    test::PutOnContact(fresh, 1);
    test::ContactOf(fresh).BankCode = Text("1");
    ZKAChipcardTestSeam(fresh).KeyNumbersAndVersions() = Text(c.numbersBefore);
    test::SecurityProcedureVersionOf(fresh) = Text(c.versionBefore);
    ExpectCardKeys(script, c.layout);
    if (c.stored)
      ExpectStore(script, c.numbers);
    ZKAChipcardTestSeam(fresh).ReadCardKeys();
    EXPECT_TRUE(script.VerifyAllConsumed());

    EXPECT_TRUE(ZKAChipcardTestSeam(fresh).KeyDataRead());
    EXPECT_EQ(fresh.SecurityProcedureVersion().ToAnsi(), c.version);
    EXPECT_EQ(ZKAChipcardTestSeam(fresh).KeyNumbersAndVersions().ToAnsi(), c.numbers);
    EXPECT_EQ(ZKAChipcardTestSeam(fresh).TwoKeyCard(), c.twoKey);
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
  ZKAChipcardTestSeam(card).KeyNumbersAndVersions() = Text("012003014002");
  card.RequireKeyRecord(129).Number = 42;
  CardLayout layout;
  layout.counter = "0000";
  ExpectCardKeys(script, layout);
  ZKAChipcardTestSeam(card).ReadCardKeys();
  EXPECT_EQ(card.RequireKeyRecord(129).Number, 42);
  EXPECT_EQ(card.RequireKeyRecord(258).Number, 0);
  EXPECT_TRUE(card.ReadKeyModulus(129).Empty());
  EXPECT_TRUE(card.ReadKeyModulus(258).Empty());
}

TEST_F(ZKAKeysTest, MalformedKeyDescriptionNamesNoKeyFile) {
  struct Case {
    const char* name;
    int record;
    const char* description;
    bool twoKey;
    const char* m258;
    const char* m129;
    const char* m134;
    LONG keyId;
    LONG number;
  };
  // On a two-key card key 134 takes the numbers of key 129.
  const Case cases[] = {
      {"decipher key, tag 84 of five bytes", 2, "9102FFFE8405A0B0C0D00E", true, kModuli[0], kModuli[1],
       kModuli[1], 134, 1},
      {"signature key, tag 84 empty", 1, "9102FFFE8400", false, kModuli[0], "", "", 129, 1},
  };
  // A description with digits that are not hex never gets this far: the channel refuses the answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    ZKAChipcardTestSeam(fresh).KeyNumbersAndVersions() = Text("001002003004005006");
    CardLayout layout;
    layout.oddRecord = c.record;
    layout.oddDescription = c.description;
    ExpectCardKeys(script, layout);
    ZKAChipcardTestSeam(fresh).ReadCardKeys();
    EXPECT_TRUE(script.VerifyAllConsumed());
    EXPECT_TRUE(ZKAChipcardTestSeam(fresh).KeyDataRead());
    EXPECT_EQ(ZKAChipcardTestSeam(fresh).TwoKeyCard(), c.twoKey);
    EXPECT_EQ(fresh.ReadKeyModulus(258).ToAnsi(), c.m258);
    EXPECT_EQ(fresh.ReadKeyModulus(129).ToAnsi(), c.m129);
    EXPECT_EQ(fresh.ReadKeyModulus(134).ToAnsi(), c.m134);
    // The key of the malformed description still takes its number from the contact.
    EXPECT_EQ(fresh.RequireKeyRecord(c.keyId).Number, c.number);
  }
}

TEST_F(ZKAKeysTest, SetSecurityProcedureVersionReadsAgainAndStoresTheNewNumbers) {
  ZKAChipcardTestSeam(card).NotepadRecordsRead() = 1;
  test::PutOnContact(card, 1);
  test::ContactOf(card).BankCode = Text("1");
  ZKAChipcardTestSeam(card).KeyDataRead() = true;
  ZKAChipcardTestSeam(card).KeyNumbersAndVersions() = Text("003001003001003001");
  ExpectCardKeys(script, {});
  script.Expect(kSelectNotepad, "")
      .Expect("00DC01D423F08120E003303031E103C30131E314CA12303037303031303037303031303037303031", "");
  card.SetSecurityProcedureVersion(Text("7").Get());
  EXPECT_EQ(card.RequireKeyRecord(134).Number, 7);
}

TEST_F(ZKAKeysTest, LoadKeysSetsTheStatesAndReadsTheKeyDataOnce) {
  ZKAChipcardTestSeam(card).KeyNumbersAndVersions() = Text("012003014002");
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
  const Raised raised = Raise([&] { ZKAChipcardTestSeam(card).ReadBinaryFile(); });
  EXPECT_EQ(raised.code, E_FAIL);
  EXPECT_EQ(raised.description, MessageText(msg::kCardError));
  EXPECT_EQ(script.Commands().size(), 256u);
}

TEST_F(ZKAKeysTest, ReadBinaryFileRefusesAnswersLongerThanAsked) {
  script.Expect("00B0000080", std::string(258, 'A'));
  EXPECT_EQ(Raise([&] { ZKAChipcardTestSeam(card).ReadBinaryFile(); }).code, E_FAIL);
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
  EXPECT_EQ(crypto::BytesToHex(ZKAChipcardTestSeam(card).ReadPublicModulus()), modulus);

  script.Expect("00B0000080", "81820401", 0x6282);
  EXPECT_EQ(Raise([&] { ZKAChipcardTestSeam(card).ReadPublicModulus(); }).code, E_FAIL);
  script.Expect("00B0000080", "8182001001020304", 0x6282);
  EXPECT_EQ(Raise([&] { ZKAChipcardTestSeam(card).ReadPublicModulus(); }).code, E_FAIL);
  script.Expect("00B0000080", "7F4901020304", 0x6282);
  EXPECT_TRUE(ZKAChipcardTestSeam(card).ReadPublicModulus().empty());
}

TEST_F(ZKAKeysTest, DerObjectIsReadInPiecesOfItsOwnLength) {
  const std::string object = "30820128" + std::string(2 * 296, 'D');
  script.Expect("00B0000080", object.substr(0, 256))
      .Expect("00B0008080", object.substr(256, 256))
      .Expect("00B001002C", object.substr(512));
  EXPECT_EQ(crypto::BytesToHex(ZKAChipcardTestSeam(card).ReadDerObject()), object);

  struct Case {
    const char* name;
    const char* first;
  };
  const Case empties[] = {
      {"no DER sequence", "3181000401020304"}, {"zero length", "30820000"}, {"too short", "308200"}};
  for (const Case& c : empties) {
    script.Expect("00B0000080", c.first);
    EXPECT_TRUE(ZKAChipcardTestSeam(card).ReadDerObject().empty()) << c.name;
  }
  script.Expect("00B0000080", "30821FFD");
  EXPECT_EQ(Raise([&] { ZKAChipcardTestSeam(card).ReadDerObject(); }).code, E_FAIL);
}

TEST_F(ZKAKeysTest, MalformedFileIdentifiersAreNeverSelected) {
  script.Expect(kSelectSignatureApp, "")
      .Expect("00A4020C021F00", "")
      .Expect("00B0000080", "A1058503C00000", 0x6282);
  EXPECT_EQ(Raise([&] { ZKAChipcardTestSeam(card).ReadCardKeys(); }).code, E_FAIL);
  EXPECT_FALSE(ZKAChipcardTestSeam(card).KeyDataRead());
}

TEST_F(ZKAKeysTest, SignSendsTheDigestInfoForSha1) {
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF01234567";
  script.Expect(kSelectSignatureApp, "")
      .Expect("002241A40984030002FF89022313", "")
      .Expect("00880082233021300906052B0E03021A05000414" + digest + "00", "5A5A");
  EXPECT_EQ(card.SignMessageDigest(129, Text(digest).Get()).ToAnsi(), "5A5A");

  // One digit short, one digit too many, and the right length with a character that is not hex.
  // All three are refused as invalid arguments.
  for (const std::string& bad : {digest.substr(1), digest + "0", "X" + digest.substr(1)})
    EXPECT_EQ(Raise([&] { card.SignMessageDigest(129, Text(bad).Get()); }).code, E_INVALIDARG) << bad;
}

TEST_F(ZKAKeysTest, DecipherChoosesTheEnvironmentOfTheCard) {
  const std::string cryptogram(256, '7');
  ZKAChipcardTestSeam(card).KeyDataRead() = true;
  for (bool twoKey : {false, true}) {
    ZKAChipcardTestSeam(card).TwoKeyCard() = twoKey;
    script.Expect(kSelectSignatureApp, "")
        .Expect("0022F301", "")
        .Expect(twoKey ? "002241B80684018280011A" : "002241B80C95014084038003FF89021130", "")
        .Expect("002A80868181" + cryptogram + "00", "0102");
    EXPECT_EQ(card.DecryptSessionKey(134, Text(cryptogram).Get()).ToAnsi(), "0102");
  }
}

TEST_F(ZKAKeysTest, DecipherRefusesWhatTheCommandCannotCarry) {
  // 510 digits are 255 bytes, and the leading byte would make 256, more than Lc can carry; 508
  // digits are the longest cryptogram that still fits. An odd digit count and digits that are not
  // hex are refused before anything is sent as well.
  for (const std::string& bad : {std::string(510, '1'), std::string(255, '1'), std::string(254, 'G')})
    EXPECT_EQ(Raise([&] { card.DecryptSessionKey(134, Text(bad).Get()); }).code, E_INVALIDARG) << bad.size();
  EXPECT_TRUE(script.Calls().empty());
}

// A generated 1024-bit key, so the software operations can be checked against the private key.
class TestKey {
public:
  TestKey() : key_(EVP_RSA_gen(1024), EVP_PKEY_free) {
    BIGNUM* n = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it, hence
    // the BN_free once the bytes are copied.
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    modulus_.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2binpad(n, modulus_.data(), static_cast<int>(modulus_.size()));
    BN_free(n);
  }
  std::string ModulusHex() const { return crypto::BytesToHex(modulus_); }
  // Applies the private exponent with no padding handled. The same call therefore opens a
  // cryptogram with its padding still visible and signs a prepared block. The value has to be
  // below the modulus.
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
  // The key is generated at the first call and then shared, so the tests using it must not depend
  // on a particular modulus.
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
  // The padding is random, so encrypting the same session key twice must not give the same
  // cryptogram.
  EXPECT_NE(first, second);

  const Bytes block = key.Private(crypto::HexToBytes(first, 128));
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  // The block is 00 02, then 109 non-zero padding bytes at positions 2 to 110, a zero at 111 and
  // the 16 key bytes from 112. A zero inside the padding would end it early, and the receiver
  // would read a wrong key.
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
  // A signature key does not stand in for the missing cipher key. A modulus of 257 bytes can be
  // imported but is refused once it is used; its line of 0 means that the line is not checked.
  const Case cases[] = {
      {"nothing imported", 0, 0, u"Missing BankCipherKey", 948},
      {"only the signature key", 145, 256, u"Missing BankCipherKey", 948},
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
  // The block has no padding structure, only arbitrary bytes at 1 and 50 and the digest in the
  // last 20. The first byte stays zero so that the value is below the modulus and the public
  // operation gives back exactly this block.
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
  // A signature far shorter than the key is a bad signature, answered with false and not with an
  // error.
  EXPECT_FALSE(card.VerifySignature(145, Text(digest).Get(), Text("0102").Get()));
}

TEST_F(ZKAKeysTest, VerifySignatureLimits) {
  const std::string digest(40, '1');
  struct Case {
    const char* name;
    LONG importedKey;
    std::size_t keyDigits;
    std::string digest;
    std::size_t signatureDigits;
    HRESULT code;
    // Null means that the text is not checked for this row; a line of 0 likewise leaves the line
    // unchecked.
    const char16_t* description;
    int line;
  };
  // Unusable input raises an error, while a signature that merely does not match gives false.
  // Signature and digest each have their own limit of fewer than 2048 digits, and a digest of 38
  // digits is an invalid argument because 40 are needed. The cipher key is not used in place of a
  // missing signature key.
  const Case cases[] = {
      {"signature of 2048 digits", 145, 256, digest, 2048, E_FAIL, u"Signature too long", 1165},
      {"digest of 2048 digits", 145, 256, std::string(2048, '1'), 256, E_FAIL, u"MessageDigest too long",
       1169},
      {"key above the public-key operation", 145, 514, digest, 256, E_FAIL, u"Public Key too long", 0},
      {"no bank signature key", 0, 0, digest, 256, E_FAIL, u"Missing BankSignatureKey", 0},
      {"only the cipher key", 150, 256, digest, 256, E_FAIL, u"Missing BankSignatureKey", 0},
      {"digest too short", 145, 256, digest.substr(2), 256, E_INVALIDARG, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    if (c.importedKey)
      fresh.ImportPublicKey(c.importedKey, Text(std::string(c.keyDigits, 'E')).Get());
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

// Bank keys of different lengths, imported in either order: each operation works with its own key,
// whole and in its own length.
class ZKABankKeyProperties : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Two keys of each length let a pairing use equal lengths and still have two different keys.
    // The order of generation fixes the indexes used by the pairings, so a new length belongs at
    // the end.
    for (unsigned bits : {768u, 1024u, 2048u})
      for (int i = 0; i < 2; ++i)
        keys_.push_back(std::make_unique<test::TestRsaKey>(bits));
  }
  static void TearDownTestSuite() { keys_.clear(); }
  // Two different keys of each length: 0 and 1 of 768 bits, 2 and 3 of 1024, 4 and 5 of 2048.
  static const test::TestRsaKey& Key(std::size_t i) { return *keys_[i]; }

  static Bstr HexOf(const Bytes& bytes) { return Text(crypto::BytesToHex(bytes)); }

  // The data of a PKCS #1 v1.5 block type 2, or nothing when the block is not one.
  static std::optional<Bytes> Unpad(const Bytes& block) {
    // The shortest possible block has 11 bytes: two header bytes, eight padding bytes and the
    // separator.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02)
      return std::nullopt;
    // The first zero after the header ends the padding. It may stand at position 10 at the
    // earliest, because positions 2 to 9 are the eight padding bytes that are required.
    const auto separator = std::find(block.begin() + 2, block.end(), 0x00);
    if (separator == block.end() || separator - block.begin() < 10)
      return std::nullopt;
    return Bytes(separator + 1, block.end());
  }

  // A representative ending in the digest, below the modulus, raised to the private exponent.
  static Bytes Sign(const test::TestRsaKey& key, const Bytes& digest) {
    // Starting from the modulus fills the block to the full key length, and clearing its top byte
    // makes it smaller than the modulus whatever digest is copied into the end.
    Bytes representative = key.Modulus();
    representative[0] = 0x00;
    std::copy(digest.begin(), digest.end(), representative.end() - 20);
    return key.PrivateOperation(representative);
  }

  // Runs the check on a fresh card for every pair of keys, imported in both orders; a key below
  // 1024 bits is refused at import and stays missing.
  template <typename Check> void ForEachPairing(Check check) {
    struct Pair {
      std::size_t cipher;
      std::size_t signature;
    };
    // The pairs cover a shorter cipher key, a shorter signature key and equal lengths of 1024 and
    // 2048 bits. In the last two one key has 768 bits, first the cipher key and then the signature
    // key. Each pair runs in both import orders, so a later import that damaged the earlier key
    // would show up.
    for (const Pair& pair : {Pair{2, 4}, Pair{4, 2}, Pair{2, 3}, Pair{4, 5}, Pair{0, 2}, Pair{4, 1}}) {
      for (bool cipherFirst : {true, false}) {
        const test::TestRsaKey& cipher = Key(pair.cipher);
        const test::TestRsaKey& signature = Key(pair.signature);
        SCOPED_TRACE(std::to_string(cipher.Bits()) + "-bit cipher key, " + std::to_string(signature.Bits()) +
                     "-bit signature key, " + (cipherFirst ? "cipher key first" : "signature key first"));
        ZKAChipcard card(channel);
        // Goes through both roles once, starting with the one chosen by the outer loop, so the
        // card has seen both imports before the check runs.
        for (bool cipherNow : {cipherFirst, !cipherFirst}) {
          const test::TestRsaKey& key = cipherNow ? cipher : signature;
          const Raised raised =
              Raise([&] { card.ImportPublicKey(cipherNow ? 150 : 145, HexOf(key.Modulus()).Get()); });
          EXPECT_EQ(raised.code, key.Bits() < 1024 ? E_FAIL : S_OK);
        }
        check(card, cipher, signature);
      }
    }
  }

  test::ScriptedChannel channel;

private:
  static std::vector<std::unique_ptr<test::TestRsaKey>> keys_;
};

std::vector<std::unique_ptr<test::TestRsaKey>> ZKABankKeyProperties::keys_;

TEST_F(ZKABankKeyProperties, CryptogramOpensWithTheCipherKeyOnly) {
  const Bytes sessionKey = crypto::HexToBytes("00112233445566778899AABBCCDDEEFF", 16);
  ForEachPairing([&](ZKAChipcard& card, const test::TestRsaKey& cipher, const test::TestRsaKey& signature) {
    // The import of this key was refused, so the error has to name it as missing even though a
    // usable signature key is present.
    if (cipher.Bits() < 1024) {
      EXPECT_EQ(Raise([&] { card.EncryptSessionKey(150, HexOf(sessionKey).Get()); }).description,
                u"Missing BankCipherKey");
      return;
    }
    const std::string cryptogram = card.EncryptSessionKey(150, HexOf(sessionKey).Get()).ToAnsi();
    ASSERT_EQ(cryptogram.size(), 2 * cipher.Modulus().size());
    const Bytes value = crypto::HexToBytes(cryptogram, cryptogram.size() / 2);
    EXPECT_EQ(Unpad(cipher.PrivateOperation(value)), sessionKey);
    // Unpad gives nothing for a block without valid padding, and that counts as different as well.
    // Opening the cryptogram with the wrong key may thus end in either way.
    EXPECT_NE(Unpad(signature.PrivateOperation(value)), sessionKey);
  });
}

TEST_F(ZKABankKeyProperties, OnlyTheSignatureKeysOwnSignaturesAreGood) {
  const Bytes digest = crypto::HexToBytes("A1B2C3D4E5F60718293A4B5C6D7E8F9012345678", 20);
  const Bstr digestText = HexOf(digest);
  ForEachPairing([&](ZKAChipcard& card, const test::TestRsaKey& cipher, const test::TestRsaKey& signature) {
    auto verify = [&](const Bytes& value) {
      return card.VerifySignature(145, digestText.Get(), HexOf(value).Get());
    };
    if (signature.Bits() < 1024) {
      // The value does not matter here: without a signature key the call has to raise the error
      // instead of answering false.
      EXPECT_EQ(Raise([&] { verify(Bytes(128, 0x01)); }).description, u"Missing BankSignatureKey");
      return;
    }

    const Bytes good = Sign(signature, digest);
    EXPECT_TRUE(verify(good));
    const Bytes modulus = signature.Modulus();
    const Bytes prefix(good.begin(), good.begin() + 31);
    // One byte longer than the key, with a 01 in front of the good signature. The additional byte
    // is not zero, so the number really changes.
    Bytes longer(good.size() + 1, 0x01);
    std::copy(good.begin(), good.end(), longer.begin() + 1);
    // good + modulus: the same value modulo the key, but no longer below it.
    Bytes plusModulus = good;
    unsigned carry = 0;
    // Adds the big-endian numbers from the last byte to the first. F0 + 20, for instance, is 110,
    // so 10 is stored and 1 is carried to the byte before.
    for (std::size_t i = good.size(); i-- > 0;) {
      const unsigned sum = good[i] + modulus[i] + carry;
      plusModulus[i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    // Each value has to be answered with false and not with an error. If the sum above does not
    // fit the key length, the final carry is set and a block of FF bytes takes its place, which is
    // not below the modulus either.
    const struct {
      const char* name;
      Bytes value;
    } forgeries[] = {
        {"31 bytes", prefix},
        {"signed with the cipher key", Sign(cipher, digest)},
        {"longer than the modulus", longer},
        {"not below the modulus", carry ? Bytes(modulus.size(), 0xFF) : plusModulus},
        {"the modulus itself", modulus},
    };
    for (const auto& forgery : forgeries)
      EXPECT_FALSE(verify(forgery.value)) << forgery.name;
  });
}

// The forgery the whole-key rule stops: a short signature checked against the prefix of the modulus
// that is as long as the signature. A modulus whose first 31 bytes are a known product of two primes
// lets the forger take an e-th root modulo that prefix.
TEST_F(ZKABankKeyProperties, ShortSignatureOverAFactoredPrefixIsBad) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), q = bn(), prefix = bn(), phi = bn(), pm1 = bn(), qm1 = bn(), e = bn(), d = bn();
  // Repeats until the product of the two 124-bit primes fills exactly 31 bytes and 65537 has an
  // inverse modulo phi. Without that inverse there is no private exponent d for the prefix.
  do {
    BN_generate_prime_ex(p.get(), 124, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q.get(), 124, 0, nullptr, nullptr, nullptr);
    BN_mul(prefix.get(), p.get(), q.get(), ctx.get());
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_sub(qm1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
    BN_set_word(e.get(), 65537);
  } while (BN_num_bytes(prefix.get()) != 31 || !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()));

  const Bytes digest = crypto::HexToBytes("0F1E2D3C4B5A69788796A5B4C3D2E1F00A1B2C3D", 20);
  auto x = bn(), s = bn();
  // The digest has 20 bytes and the prefix 31, so the digest taken as a number is below the prefix
  // and is itself a block that ends in the digest.
  BN_bin2bn(digest.data(), 20, x.get());
  // Raising s to the power 65537 modulo the prefix gives the digest back. A check that cut the
  // modulus to the length of the signature would therefore accept it.
  BN_mod_exp(s.get(), x.get(), d.get(), prefix.get(), ctx.get());
  Bytes forged(31);
  BN_bn2binpad(s.get(), forged.data(), 31);

  // Only the first 31 bytes of the modulus are the known product; the rest is filler that makes up
  // a key of 1024 or 2048 bits. The answer must be false for both lengths.
  for (std::size_t bytes : {128u, 256u}) {
    Bytes modulus(bytes, 0xA5);
    BN_bn2binpad(prefix.get(), modulus.data(), 31);
    ZKAChipcard card(channel);
    card.ImportPublicKey(145, HexOf(modulus).Get());
    EXPECT_FALSE(card.VerifySignature(145, HexOf(digest).Get(), HexOf(forged).Get())) << bytes;
  }
}

TEST_F(ZKAKeysTest, ImportPublicKeyLimits) {
  const std::u16string tooShort =
      u"Der öffentliche Schlüssel des Kreditinstituts ist für die von Ihnen verwendete Chipkarte zu kurz. "
      u"Bitte stellen Sie in ihren HBCI Kontaktdaten die verwendete HBCI Version auf 3.0 um.";
  struct Case {
    const char* name;
    LONG keyId;
    std::string modulus;
    HRESULT code;
    int line;
    std::size_t length;
  };
  const Case cases[] = {
      {"255 digits", 150, std::string(255, '9'), E_FAIL, 1222, 0},
      {"256 digits", 150, std::string(256, '9'), S_OK, 0, 128},
      {"2047 digits", 145, std::string(2047, '9'), S_OK, 0, 1023},
      {"2048 digits", 145, std::string(2048, '9'), E_FAIL, 1226, 0},
      {"unknown key", 129, std::string(256, '9'), E_FAIL, 1240, 0},
      // Leading zero bytes are no part of the key: 256 digits, but a 127-byte value.
      {"zeros in front", 150, "00" + std::string(254, '9'), E_FAIL, -1, 0},
      {"zero modulus", 145, std::string(256, '0'), E_FAIL, -1, 0},
      {"a 1024-bit value with a zero byte in front", 145, "00" + std::string(256, '9'), S_OK, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    const Raised raised = Raise([&] { fresh.ImportPublicKey(c.keyId, Text(c.modulus).Get()); });
    EXPECT_EQ(raised.code, c.code);
    if (c.line >= 0) {
      EXPECT_EQ(raised.line, c.line);
    }
    EXPECT_EQ((c.keyId == 150 ? ZKAChipcardTestSeam(fresh).BankCipherKey()
                              : ZKAChipcardTestSeam(fresh).BankSignatureKey())
                  .size(),
              c.length);
    EXPECT_TRUE((c.keyId == 150 ? ZKAChipcardTestSeam(fresh).BankSignatureKey()
                                : ZKAChipcardTestSeam(fresh).BankCipherKey())
                    .empty());
    if (c.code == E_FAIL && c.line != 1226 && c.line != 1240) {
      EXPECT_EQ(raised.description, tooShort);
    }
  }
  EXPECT_EQ(Raise([&] { card.ImportPublicKey(150, nullptr); }).line, 1222);
}

TEST_F(ZKAKeysTest, BankKeysKeepTheirOwnLength) {
  card.ImportPublicKey(150, Text(std::string(256, 'A')).Get());
  card.ImportPublicKey(145, Text(std::string(512, 'B')).Get());
  EXPECT_EQ(card.ReadKeyModulus(145).ToAnsi(), std::string(512, 'B'));
  EXPECT_EQ(card.ReadKeyModulus(150).ToAnsi(), std::string(256, 'A'));
  // The shorter key replaces the 512-digit one completely: no tail of the old key may remain, and
  // the leading 00 is not part of what is read back.
  card.ImportPublicKey(145, Text("00" + std::string(256, 'C')).Get());
  EXPECT_EQ(card.ReadKeyModulus(145).ToAnsi(), std::string(256, 'C'));
  // A refused import leaves the key as it was.
  EXPECT_EQ(Raise([&] { card.ImportPublicKey(150, Text(std::string(2048, 'D')).Get()); }).line, 1226);
  EXPECT_EQ(card.ReadKeyModulus(150).ToAnsi(), std::string(256, 'A'));

  ZKAChipcard fresh(channel);
  fresh.ImportPublicKey(150, Text(std::string(256, 'A')).Get());
  const Raised missing = Raise([&] { fresh.ReadKeyModulus(145); });
  EXPECT_EQ(missing.line, 1258);
  EXPECT_EQ(missing.description, u"Missing BankCipherKey");
}

TEST_F(ZKAKeysTest, KeyIdsWithoutAMeaningOnThisCard) {
  const Raised missing = Raise([&] { card.ReadKeyModulus(145); });
  EXPECT_EQ(missing.line, 1258);
  EXPECT_EQ(missing.description, u"Missing BankCipherKey");
  // Key 142 has a record from construction but no modulus on this card, so asking for it is an
  // error. A certificate for key 134 is simply empty.
  const Raised unknown = Raise([&] { card.ReadKeyModulus(142); });
  EXPECT_EQ(unknown.line, 1294);
  EXPECT_EQ(unknown.description, u"Unknown KeyID in ReadKeyModulus");
  EXPECT_TRUE(card.ReadKeyCertificate(134).Empty());

  const Raised activate = Raise([&] { card.ActivateKey(142); });
  EXPECT_EQ(activate.code, E_NOTIMPL);
  EXPECT_EQ(activate.line, 1316);
  EXPECT_EQ(activate.description, MessageText(msg::kCardNotSupported));
  // Activation only changes the state in memory to 16. It needs no loaded key and sends nothing,
  // as the empty call list at the end shows.
  for (LONG keyId : {129, 134, 145, 150, 258}) {
    card.ActivateKey(keyId);
    EXPECT_EQ(card.RequireKeyRecord(keyId).State, 16) << keyId;
  }
  EXPECT_TRUE(script.Calls().empty());
}

TEST_F(ZKAKeysTest, RandomBytesNeedTwoFullChallenges) {
  script.Expect("0084000008", "0102030405060708").Expect("0084000008", "1112131415161718");
  EXPECT_EQ(card.GetRandomBytes().ToAnsi(), "01020304050607081112131415161718");
  // The second challenge brings only four bytes. The result is then empty instead of a shortened
  // number, so a caller has to check for an empty text.
  script.Expect("0084000008", "0102030405060708").Expect("0084000008", "11121314");
  EXPECT_TRUE(card.GetRandomBytes().Empty());
}

TEST_F(ZKAKeysTest, SignatureIdCountsDownFromTheCardCounter) {
  struct Case {
    const char* record;
    LONG id;
  };
  // The id is 65535 minus the counter in tag 91: FFFE is 65534 and leaves 1. A record without tag
  // 91 counts as zero and gives 65535.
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
