// The ZKA card: plain-byte PIN with a transport state, PKCS #1 v1.5 signatures over a SHA-1
// DigestInfo with a usage counter, deciphering with padding indicator 81, the two-key variant.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "CardExchange.h"
#include "RsaTestKey.h"
#include "sim/StatusWords.h"
#include "sim/ZKACard.h"

namespace zev::sim::test {
namespace {

// Twenty bytes, the length of a SHA-1 digest. They are signed as they stand; nothing in the tests
// hashes them.
const Bytes kDigest = FromHex("00112233445566778899AABBCCDDEEFF00112233");
const std::string kSelectSignature = "00A4040C06D27600006601";
const std::string kVerifyPin = "00200003053132333435"; // 12345

// The PIN is fixed because kVerifyPin carries the same digits; the two flags select the key
// variant and the transport state.
std::unique_ptr<ZKACard> NewCard(bool twoKeys = false, bool transport = false) {
  NewCardOptions options;
  options.kind = CardKind::ZKA;
  options.pin = "12345";
  options.zkaTwoKeys = twoKeys;
  options.transportState = transport;
  return std::make_unique<ZKACard>(ZKACard::Personalise(options), "");
}

// A transparent file of the current DF, read in pieces of 128 bytes as the module does.
Bytes ReadFile(VirtualCard& card, const std::string& fid) {
  EXPECT_EQ(Send(card, "00A4020C02" + fid).sw, sw::kOk);
  Bytes content;
  // The offset travels in P1 and P2, high byte first: 128 is 00 80 and 256 is 01 00. The loop ends
  // only on a status other than kOk, so the card has to give one at the end of the file. The bytes
  // of that last answer are appended before the status is looked at, which keeps a short final
  // piece.
  for (std::size_t offset = 0;; offset += 128) {
    Answer piece = Send(
        card,
        "00B0" + ToHex({static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)}) + "80");
    content.insert(content.end(), piece.data.begin(), piece.data.end());
    if (piece.sw != sw::kOk)
      return content;
  }
}

// The modulus object 81 82 LL LL at the start of a public key file.
Bytes Modulus(VirtualCard& card, const std::string& fid) {
  // Any mismatch gives an empty result, which the callers notice by the size of the modulus or of
  // the cryptogram. A header of 81 82 00 80 means 128 bytes from offset 4; what follows them is
  // ignored.
  Bytes file = ReadFile(card, fid);
  if (file.size() < 4 || file[0] != 0x81 || file[1] != 0x82)
    return {};
  std::size_t length = static_cast<std::size_t>(file[2] << 8 | file[3]);
  if (file.size() < 4 + length)
    return {};
  return Bytes(file.begin() + 4, file.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

// The usage counter object (tag 91) of the signature key's description record.
Bytes SignatureCounter(VirtualCard& card) {
  // Selecting 0013 changes the current file. ReadFile selects its own file each time, so the two
  // helpers can be called in either order.
  EXPECT_EQ(Send(card, "00A4020C020013").sw, sw::kOk);
  Answer record = Send(card, "00B2020400");
  auto objects = ParseSimpleTlvs(record.data);
  const Tlv* counter = objects ? FindTag(*objects, 0x91) : nullptr;
  if (!counter)
    return {};
  // Tag and length are put back in front of the value, so that the result compares directly with
  // text such as 9102FFFF.
  Bytes object{0x91, static_cast<std::uint8_t>(counter->value.size())};
  object.insert(object.end(), counter->value.begin(), counter->value.end());
  return object;
}

TEST(ZKACardTest, SignatureIsPkcs1Sha1AndCountsDown) {
  auto card = NewCard();
  // The PIN is verified before the application is selected, and signing still works afterwards:
  // the selection must not drop the verified state.
  ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
  ASSERT_EQ(Send(*card, kSelectSignature).sw, sw::kOk);
  Bytes modulus = Modulus(*card, "0E02");
  ASSERT_EQ(modulus.size(), 128u);
  EXPECT_EQ(SignatureCounter(*card), FromHex("9102FFFF"));
  ASSERT_EQ(Send(*card, "002241A40984030002FF89022313").sw, sw::kOk);
  // Lc 23 is 35 bytes: 15 bytes of DigestInfo header for SHA-1 and the 20 bytes of the digest. The
  // last 00 is Le.
  Answer signature = Send(*card, "00880082233021300906052B0E03021A05000414" + ToHex(kDigest) + "00");
  ASSERT_EQ(signature.sw, sw::kOk);
  ASSERT_EQ(signature.data.size(), 128u);

  auto key = PublicKey(modulus);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  // With the digest type set, OpenSSL expects the bare digest and checks the DigestInfo around it
  // itself. That is why kDigest goes to the verification without the header the card was sent.
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data.data(), signature.data.size(), kDigest.data(),
                            kDigest.size()),
            1);
  // One signature takes one from the counter, FFFF to FFFE.
  EXPECT_EQ(SignatureCounter(*card), FromHex("9102FFFE"));
}

TEST(ZKACardTest, SigningNeedsThePinAndAnEnvironment) {
  auto card = NewCard();
  ASSERT_EQ(Send(*card, kSelectSignature).sw, sw::kOk);
  const std::string authenticate = "00880082233021300906052B0E03021A05000414" + ToHex(kDigest) + "00";
  // With both the environment and the PIN missing, the environment is reported first; the missing
  // PIN shows only after it has been set.
  EXPECT_EQ(Send(*card, authenticate).sw, sw::kConditionsOfUse);
  ASSERT_EQ(Send(*card, "002241A40984030002FF89022313").sw, sw::kOk);
  EXPECT_EQ(Send(*card, authenticate).sw, sw::kSecurityStatus);
}

TEST(ZKACardTest, DeciphersWithPaddingIndicator81OverAChain) {
  for (bool twoKeys : {false, true}) {
    SCOPED_TRACE(twoKeys ? "two keys" : "three keys");
    auto card = NewCard(twoKeys);
    ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
    ASSERT_EQ(Send(*card, kSelectSignature).sw, sw::kOk);
    const std::string threeKeyEnvironment = "002241B80C95014084038003FF89021130";
    const std::string twoKeyEnvironment = "002241B80684018280011A";
    // The operands are crossed on purpose: each card first gets the environment of the other
    // variant and must refuse it, then accepts its own.
    EXPECT_EQ(Send(*card, twoKeys ? threeKeyEnvironment : twoKeyEnvironment).sw, sw::kReferenceNotFound);
    ASSERT_EQ(Send(*card, twoKeys ? twoKeyEnvironment : threeKeyEnvironment).sw, sw::kOk);
    // File 0E03 exists only with three keys. The two-key card deciphers with the key in 0E02, so
    // the session key is enciphered with that modulus below.
    EXPECT_EQ(Send(*card, "00A4020C020E03").sw, twoKeys ? sw::kFileNotFound : sw::kOk);

    Bytes sessionKey = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Bytes cryptogram = Encipher(Modulus(*card, twoKeys ? "0E02" : "0E03"), sessionKey, RSA_PKCS1_PADDING);
    ASSERT_EQ(cryptogram.size(), 128u);
    Bytes data{0x81};
    data.insert(data.end(), cryptogram.begin(), cryptogram.end());
    // The indicator and the cryptogram make 129 bytes, sent as 128 and 1. Class byte 10 says that
    // more follows, and 00 closes the chain and brings the answer.
    Bytes first(data.begin(), data.begin() + 128), rest(data.begin() + 128, data.end());
    ASSERT_EQ(Send(*card, "102A8086", first).sw, sw::kOk);
    Answer plain = Send(*card, "002A8086", rest, "00");
    EXPECT_EQ(plain.sw, sw::kOk);
    EXPECT_EQ(plain.data, sessionKey);
  }
}

// The module sends the padding indicator and the whole cryptogram in one short command.
TEST(ZKACardTest, DeciphersACryptogramInOneShortCommand) {
  auto card = NewCard();
  ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
  ASSERT_EQ(Send(*card, kSelectSignature).sw, sw::kOk);
  ASSERT_EQ(Send(*card, "0022F301").sw, sw::kOk);
  ASSERT_EQ(Send(*card, "002241B80C95014084038003FF89021130").sw, sw::kOk);
  Bytes sessionKey = FromHex("00112233445566778899AABBCCDDEEFF");
  Bytes cryptogram = Encipher(Modulus(*card, "0E03"), sessionKey, RSA_PKCS1_PADDING);
  // A short command carries at most 255 data bytes and the indicator takes one of them, leaving
  // 254.
  ASSERT_LE(cryptogram.size(), 254u);
  Bytes data{0x81};
  data.insert(data.end(), cryptogram.begin(), cryptogram.end());
  Answer plain = Send(*card, "002A8086", data, "00");
  EXPECT_EQ(plain.sw, sw::kOk);
  EXPECT_EQ(plain.data, sessionKey);
}

TEST(ZKACardTest, TransportPinMustBeChangedFirst) {
  auto card = NewCard(false, true);
  // The digits are right, yet the card answers with its own status until the PIN has been changed.
  // A wrong PIN is still counted: 63C2 means two tries left.
  EXPECT_EQ(Send(*card, kVerifyPin).sw, sw::kTransportPin);
  EXPECT_EQ(Send(*card, "00200003053939393939").sw, 0x63C2);
  EXPECT_EQ(Send(*card, "002400030B3132333435313133353741").sw, sw::kWrongData)
      << "a new PIN of 6 bytes with a letter";
  EXPECT_EQ(Send(*card, "002400030B313233343531313335373739").sw, sw::kWrongLength)
      << "Lc disagrees with the data";
  // Lc 0B is 11 bytes: the old PIN 12345 followed directly by the new one, 113579. The new PIN has
  // six digits, so the VERIFY after it has Lc 06.
  EXPECT_EQ(Send(*card, "002400030B3132333435313133353739").sw, sw::kOk);
  EXPECT_EQ(Send(*card, "0020000306313133353739").sw, sw::kOk);
}

TEST(ZKACardTest, ChallengeHasEightBytes) {
  auto card = NewCard();
  Answer challenge = Send(*card, "0084000008");
  EXPECT_EQ(challenge.sw, sw::kOk);
  EXPECT_EQ(challenge.data.size(), 8u);
  // Asking for 16 bytes is refused with the right length in the status, not answered with fewer.
  EXPECT_EQ(Send(*card, "0084000010").sw, sw::WrongLe(8));
}

} // namespace
} // namespace zev::sim::test
