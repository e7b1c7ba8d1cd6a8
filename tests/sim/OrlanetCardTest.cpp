// The Orlanet card signs with ISO/IEC 9796-1, deciphers raw RSA and hands out its public keys.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "CardExchange.h"
#include "RsaTestKey.h"
#include "crypto/PublicKeyOps.h"
#include "sim/OrlanetCard.h"
#include "sim/StatusWords.h"

namespace zev::sim::test {
namespace {

// Checks the card's RSA operations from outside, using the public key that the card itself hands
// out. Open personalises a card and verifies its PIN, PublicModulus fetches a key, and the tests
// then compare the card's result with the module's ISO 9796 check or with OpenSSL. Two further
// tests cover bank keys written into a file and the header of the certificate file. Open must come
// first in a test, since the other helpers use the card it creates.
const Bytes kDigest = FromHex("0123456789ABCDEF0123456789ABCDEF01234567");

class OrlanetCardTest : public testing::Test {
protected:
  // Replaces the previous card, so a loop can call it once per variant. The PIN 1234 is sent as
  // the format-2 block 24 12 34 FF and filler, which leaves the card ready to sign.
  void Open(bool lsbFirst = false, bool certificate = false) {
    NewCardOptions options;
    options.pin = "1234";
    options.publicKeyLsbFirst = lsbFirst;
    options.withCertificate = certificate;
    options.contacts.push_back({"", "280", "10020030", "", "", 2, "banking.example", "3000"});
    card = std::make_unique<OrlanetCard>(OrlanetCard::Personalise(options), "");
    ASSERT_EQ(Send(*card, "0020001008241234FFFFFFFFFF").sw, sw::kOk);
  }

  // The modulus as the module reads it: bytes 20.. of the answer, reversed under flag 08.
  Bytes PublicModulus(const std::string& reference) {
    Answer answer = Send(*card, "80F09C0001" + reference + "00");
    EXPECT_EQ(answer.sw, sw::kOk);
    // The header before the modulus takes 20 bytes, and the length and flag read below lie inside
    // it. A shorter answer gives an empty modulus, which the callers' comparisons then reject.
    if (answer.data.size() < 20)
      return {};
    std::size_t length = answer.data[14];
    Bytes modulus(answer.data.begin() + 20, answer.data.begin() + 20 + static_cast<std::ptrdiff_t>(length));
    if (answer.data[6] & 0x08)
      std::reverse(modulus.begin(), modulus.end());
    return modulus;
  }

  // The order matters: the first command chooses key 01 for signatures, the second loads the hash,
  // and the third signs what both have prepared. The last answer is returned unchecked, so that a
  // test can also expect a refusal.
  Answer Sign() {
    EXPECT_EQ(Send(*card, "002241B606840101830101").sw, sw::kOk);
    EXPECT_EQ(Send(*card, "002A9081", kDigest).sw, sw::kOk);
    return Send(*card, "002A9E9A00");
  }

  std::unique_ptr<OrlanetCard> card;
};

// The signature must verify whichever byte order the card uses for its public key. Flipping one
// bit of the digest shows that the check really depends on it.
TEST_F(OrlanetCardTest, SignatureVerifiesWithTheModulesIso9796Check) {
  for (bool lsbFirst : {false, true}) {
    SCOPED_TRACE(lsbFirst ? "LSB first" : "MSB first");
    Open(lsbFirst);
    Bytes modulus = PublicModulus("01");
    ASSERT_EQ(modulus.size(), 96u);
    Answer signature = Sign();
    ASSERT_EQ(signature.sw, sw::kOk);
    ASSERT_EQ(signature.data.size(), 96u);
    EXPECT_TRUE(crypto::VerifyIso9796Signature(kDigest.data(), 96, modulus.data(), signature.data.data()));
    Bytes other = kDigest;
    other[0] ^= 1;
    EXPECT_FALSE(crypto::VerifyIso9796Signature(other.data(), 96, modulus.data(), signature.data.data()));
  }
}

// The reset drops the verification made in Open. Choosing the key and loading the hash still
// succeed without it, so the refusal comes from the signing command alone.
TEST_F(OrlanetCardTest, SigningNeedsThePin) {
  Open();
  card->Reset();
  Answer signature = Sign();
  EXPECT_EQ(signature.sw, sw::kSecurityStatus);
}

TEST_F(OrlanetCardTest, DeciphersWhatOpenSslEnciphered) {
  Open();
  // Raw RSA needs a number below the modulus, which the 80 leading zero bytes ensure. They must
  // also come back, as the card returns the full 96 bytes without stripping padding.
  Bytes block(96, 0x00);
  for (std::size_t i = 80; i < 96; ++i)
    block[i] = static_cast<std::uint8_t>(i);
  Bytes cryptogram = Encipher(PublicModulus("06"), block, RSA_NO_PADDING);
  ASSERT_EQ(cryptogram.size(), 96u);
  ASSERT_EQ(Send(*card, "002241B806840106830106").sw, sw::kOk);
  // The cryptogram follows a padding indicator byte, so the card receives 97 bytes.
  Bytes data{0x00};
  data.insert(data.end(), cryptogram.begin(), cryptogram.end());
  Answer plain = Send(*card, "002A8086", data, "00");
  EXPECT_EQ(plain.sw, sw::kOk);
  EXPECT_EQ(plain.data, block);
  data[0] = 0x81;
  EXPECT_EQ(Send(*card, "002A8086", data, "00").sw, sw::kWrongData) << "padding indicator 81";
}

TEST_F(OrlanetCardTest, BankKeyBlocksAnswerAfterTheyAreWritten) {
  Open();
  // The first byte differs from the rest, so a reversed or shifted modulus would not compare
  // equal.
  Bytes modulus(96, 0xA5);
  modulus[0] = 0xC3;
  // Same layout as PublicModulus reads: byte 6 is 01, so flag 08 is clear and nothing is reversed,
  // byte 14 holds the length 96, and the modulus starts at byte 20. The exponent 00 01 00 01,
  // which is 65537, follows it, and zeros fill the block up to 154 bytes.
  Bytes block{0x97, 0x00, 0x8E, 0x8A, 0x0F, 0x80, 0x01, 0x02, 0x80, 0x8E,
              0x08, 0x01, 0x01, 0x10, 96,   0x13, 0x04, 0x00, 32,   0x97};
  block.insert(block.end(), modulus.begin(), modulus.end());
  for (std::uint8_t b : {0x00, 0x01, 0x00, 0x01})
    block.push_back(b);
  block.resize(154, 0x00);
  ASSERT_EQ(Send(*card, "00A4000002B300").sw, sw::kOk);
  ASSERT_EQ(Send(*card, "00D601CF", block).sw, sw::kOk) << "contact 2, key 150";
  EXPECT_EQ(PublicModulus("97"), modulus);
  EXPECT_EQ(Send(*card, "80F09C00019000").sw, sw::kReferenceNotFound);
}

TEST_F(OrlanetCardTest, CertificateFilesCarryALengthHeaderOrFFFFFFFF) {
  for (bool certificate : {false, true}) {
    Open(false, certificate);
    ASSERT_EQ(Send(*card, "00A4000C02C001").sw, sw::kOk);
    Answer header = Send(*card, "00B0000004");
    ASSERT_EQ(header.data.size(), 4u);
    if (!certificate) {
      EXPECT_EQ(header.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
      continue;
    }
    // 30 82 opens a DER sequence whose length stands in the next two bytes, high byte first.
    EXPECT_EQ(header.data[0], 0x30);
    EXPECT_EQ(header.data[1], 0x82);
    std::size_t length = static_cast<std::size_t>(header.data[2] << 8 | header.data[3]);
    // Reads the certificate's last byte. The header takes 4 bytes, so that byte lies at 4 + length
    // - 1: a length of 0300 gives offset 0303.
    Answer last = Send(*card, "00B0" +
                                  ToHex({static_cast<std::uint8_t>((length + 3) >> 8),
                                         static_cast<std::uint8_t>(length + 3)}) +
                                  "01");
    EXPECT_EQ(last.sw, sw::kOk) << "the certificate fits the file";
  }
}

} // namespace
} // namespace zev::sim::test
