// The GD card: transport state of PIN and write-protection code, key states that gate the
// customer keys, a signature counter the card raises, and key generation.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "CardExchange.h"
#include "RsaTestKey.h"
#include "crypto/PublicKeyOps.h"
#include "sim/GDCard.h"
#include "sim/StatusWords.h"

namespace zev::sim::test {
namespace {

const Bytes kDigest = FromHex("89ABCDEF0123456789ABCDEF0123456789ABCDEF");
const std::string kSelectApplication = "00A4040C09D27600007448420110";
const std::string kVerifyPin = "00200090083132333435362020"; // 123456, blank-padded

class GDCardTest : public testing::Test {
protected:
  // Makes a new card and selects its application; a second call replaces the card. The secrets are
  // copied out of the image first, because the image is then moved into the card and `app` points
  // into it.
  void Open(NewCardOptions options = {}) {
    options.kind = CardKind::GD;
    CardImage image = GDCard::Personalise(options);
    CardFile* app = image.root->Child(0xA600);
    // Five bytes of file 2F02, from offset 6, are the transport value; blanks fill it up to the
    // eight bytes of a PIN.
    transportValue =
        Bytes(image.root->Child(0x2F02)->data.begin() + 6, image.root->Child(0x2F02)->data.begin() + 11);
    transportValue.resize(8, 0x20);
    writeCode = app->Pin(0x11)->value;
    card = std::make_unique<GDCard>(std::move(image), "");
    ASSERT_EQ(Send(*card, kSelectApplication).sw, sw::kOk);
  }

  // Satisfies both conditions the write tests need: the PIN and then the write-protection code.
  void Unlock() {
    ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
    ASSERT_EQ(Send(*card, "00200091", writeCode).sw, sw::kOk);
  }

  // Contact 1's signature key: state byte at offset 9 of the key state file.
  std::uint16_t SetSignatureKeyState(std::uint8_t state) { return Send(*card, "00D69109", Bytes{state}).sw; }

  // Chooses the key, hands over the digest and then asks for the signature. The first two steps
  // must succeed even with an inactive key; only the last answer is returned, so a test can expect
  // a refusal there.
  Answer Sign(const std::string& environment = "002241B606840181830181") {
    EXPECT_EQ(Send(*card, environment).sw, sw::kOk);
    EXPECT_EQ(Send(*card, "002A9081", kDigest).sw, sw::kOk);
    return Send(*card, "002A9E9A00");
  }

  // The modulus of key file entry n (0-based), as the entry holds it.
  Bytes EntryModulus(std::size_t entry) {
    // One byte precedes the entries of 121 bytes each: entry 0 starts at 1 and entry 1 at 122,
    // which gives the command 00B0007A79.
    std::size_t offset = 1 + 121 * entry;
    EXPECT_EQ(Send(*card, "00A4000C02B300").sw, sw::kOk);
    Answer answer = Send(
        *card,
        "00B0" + ToHex({static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)}) + "79");
    if (answer.data.size() != 121) {
      // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
      // and an empty modulus returned.
      ADD_FAILURE() << "key file entry " << entry << " not readable";
      return {};
    }
    // Byte 14 of the entry is the length of the modulus, which starts at byte 20: a length of 96
    // takes bytes 20 to 115.
    return Bytes(answer.data.begin() + 20, answer.data.begin() + 20 + answer.data[14]);
  }

  std::uint32_t Counter() {
    Answer answer = Send(*card, "00B2018404");
    EXPECT_EQ(answer.sw, sw::kOk);
    return ReadBigEndian32(answer.data, 0);
  }

  Bytes transportValue, writeCode;
  std::unique_ptr<GDCard> card;
};

TEST_F(GDCardTest, TransportStateEndsWhenBothSecretsAreChanged) {
  NewCardOptions options;
  options.transportState = true;
  Open(options);
  // The change command takes the old value followed by the new one, eight bytes each.
  Bytes changePin = transportValue, changeCode = transportValue;
  for (char c : std::string("123456  "))
    changePin.push_back(static_cast<std::uint8_t>(c));
  changeCode.insert(changeCode.end(), transportValue.begin(), transportValue.end());

  EXPECT_EQ(Send(*card, kVerifyPin).sw, sw::kConditionsOfUse);
  EXPECT_EQ(Send(*card, "00200091", transportValue).sw, sw::kConditionsOfUse);
  // Sixteen ASCII zeros give a wrong old value, which costs one try and leaves two.
  EXPECT_EQ(Send(*card, "00240090", Bytes(16, 0x30)).sw, 0x63C2) << "wrong transport value";
  EXPECT_EQ(Send(*card, "00240090", changePin).sw, sw::kOk);
  EXPECT_EQ(Send(*card, kVerifyPin).sw, sw::kConditionsOfUse) << "the code is still at its transport value";
  EXPECT_EQ(Send(*card, "00240091", changeCode).sw, sw::kOk) << "the code may keep the same value";
  EXPECT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
}

TEST_F(GDCardTest, WritesNeedTheWriteProtectionCode) {
  Open();
  ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
  // The PIN alone is not enough for either write; the same two commands succeed once the code is
  // verified.
  EXPECT_EQ(SetSignatureKeyState(0x10), sw::kSecurityStatus);
  EXPECT_EQ(Send(*card, "00DC0194", Bytes(154, 0x20)).sw, sw::kSecurityStatus);
  ASSERT_EQ(Send(*card, "00200091", writeCode).sw, sw::kOk);
  EXPECT_EQ(SetSignatureKeyState(0x10), sw::kOk);
  EXPECT_EQ(Send(*card, "00DC0194", Bytes(154, 0x20)).sw, sw::kOk);
}

TEST_F(GDCardTest, SignsOnlyWithAnActiveKeyAndRaisesTheCounter) {
  NewCardOptions options;
  options.signatureCounter = 41;
  Open(options);
  Unlock();
  EXPECT_EQ(Sign().sw, sw::kConditionsOfUse) << "the key is present but not active";
  ASSERT_EQ(SetSignatureKeyState(0x10), sw::kOk);
  Answer signature = Sign();
  ASSERT_EQ(signature.sw, sw::kOk);
  ASSERT_EQ(signature.data.size(), 96u);
  Bytes modulus = EntryModulus(0);
  EXPECT_TRUE(crypto::VerifyIso9796Signature(kDigest.data(), 96, modulus.data(), signature.data.data()));
  // From 41 to 42 is one step for two attempts: the refused signature did not count.
  EXPECT_EQ(Counter(), 42u);
}

TEST_F(GDCardTest, AlgorithmReference25NeedsVersion35) {
  for (std::uint8_t version : {34, 35}) {
    NewCardOptions options;
    options.gdVersion = version;
    Open(options);
    Answer status = Send(*card, "80F6000100");
    ASSERT_GE(status.data.size(), 3u);
    EXPECT_EQ(status.data[2], version);
    // The trailing 80 01 25 names the algorithm; version 34 refuses it as wrong data and 35
    // accepts it.
    EXPECT_EQ(Send(*card, "002241B609840181830181800125").sw, version >= 35 ? sw::kOk : sw::kWrongData);
  }
}

TEST_F(GDCardTest, GeneratedKeyReplacesTheModulusAndSigns) {
  Open();
  ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
  Bytes before = EntryModulus(0);
  EXPECT_EQ(Send(*card, "0046008102030060").sw, sw::kSecurityStatus) << "before the write-protection code";
  ASSERT_EQ(Send(*card, "00200091", writeCode).sw, sw::kOk);
  Answer generated = Send(*card, "0046008102030060");
  ASSERT_EQ(generated.sw, sw::kOk);
  ASSERT_EQ(generated.data.size(), 96u);
  EXPECT_NE(generated.data, before);
  // The modulus in the answer and the one in the key file must be the same, or signatures would be
  // checked against the wrong key.
  EXPECT_EQ(EntryModulus(0), generated.data);
  ASSERT_EQ(SetSignatureKeyState(0x10), sw::kOk);
  // Naming algorithm 25 relies on the default card version being one that accepts it.
  Answer signature = Sign("002241B609840181830181800125");
  ASSERT_EQ(signature.sw, sw::kOk);
  EXPECT_TRUE(
      crypto::VerifyIso9796Signature(kDigest.data(), 96, generated.data.data(), signature.data.data()));
}

TEST_F(GDCardTest, DeciphersWhatOpenSslEnciphered) {
  Open();
  Unlock();
  ASSERT_EQ(Send(*card, "00D69101", Bytes{0x10}).sw, sw::kOk) << "activate contact 1's decipher key";
  // Encryption without padding needs a block as long as the modulus and smaller in value, which
  // the leading zeros ensure.
  Bytes block(96, 0x00);
  block[95] = 0x5A;
  // A padding indicator byte goes before the cryptogram, so the command carries 1 + 96 = 97 bytes.
  Bytes data{0x00};
  Bytes cryptogram = Encipher(EntryModulus(1), block, RSA_NO_PADDING);
  data.insert(data.end(), cryptogram.begin(), cryptogram.end());
  ASSERT_EQ(Send(*card, "002241B806840186830186").sw, sw::kOk);
  Answer plain = Send(*card, "002A8086", data, "00");
  EXPECT_EQ(plain.sw, sw::kOk);
  EXPECT_EQ(plain.data, block);
}

} // namespace
} // namespace zev::sim::test
