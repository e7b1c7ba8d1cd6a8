/*
 * Checks the RSA public operation, two signature checks and two block formats. RsaTestKey supplies
 * the keys: its public operation gives the reference results, and its private one turns blocks
 * into signatures. The signature tests build a block, sign it raw and then change one thing at a
 * time, while the layout tests compare single bytes with values worked out by hand.
 */
#include "crypto/PublicKeyOps.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RsaTestKey.h"

namespace zev::crypto {
namespace {

using test::RsaTestKey;

Bytes Digest(std::uint8_t first) {
  Bytes digest(kDigestBytes);
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(first + i);
  return digest;
}

// Big-endian a - b, from the last byte up. Both must have the same length and a must not be the
// smaller, because a final borrow is dropped. For 01 00 less 00 01 the last byte is -1, stored as
// FF with a borrow, and the first becomes 0.
Bytes Subtract(const Bytes& a, const Bytes& b) {
  Bytes difference(a.size());
  int borrow = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    const int d = a[i] - b[i] - borrow;
    borrow = d < 0;
    difference[i] = static_cast<std::uint8_t>(d + 256 * borrow);
  }
  return difference;
}

std::string BitsName(const testing::TestParamInfo<unsigned>& info) {
  return std::to_string(info.param) + "Bits";
}

class RsaPublicOperationTest : public testing::TestWithParam<unsigned> {};

TEST_P(RsaPublicOperationTest, AgreesWithLibcryptoRawPublicOperation) {
  const RsaTestKey& key = RsaTestKey::Shared(GetParam());
  const std::size_t L = key.Length();
  std::vector<Bytes> inputs;
  for (int i = 0; i < 8; ++i)
    inputs.push_back(key.RandomBelowModulus());
  // 1 to any power stays 1, and the result must still fill all L bytes.
  Bytes one(L, 0);
  one[L - 1] = 1;
  inputs.push_back(one);

  for (const Bytes& input : inputs) {
    EXPECT_EQ(RsaPublicOperation(L, key.Modulus().data(), input.data()), key.PublicRaw(input))
        << "input " << BytesToHex(input);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaPublicOperationTest, testing::Values(768u, 1024u, 2048u), BitsName);

// Each thread remembers the Montgomery context of its last modulus; switching keys must not reuse it.
TEST(RsaPublicOperationKeysTest, AlternatingKeysOfOneSizeAcrossThreads) {
  // The keys are generated here, before the threads start, because Shared changes its map without
  // a lock. Two of them differ in modulus but not in length, so a context recognized by length
  // alone would give wrong results.
  const RsaTestKey* keys[] = {&RsaTestKey::Shared(768, 0), &RsaTestKey::Shared(768, 1),
                              &RsaTestKey::Shared(1024, 0)};
  auto run = [&](int start, int* mismatches) {
    for (int i = 0; i < 30; ++i) {
      const RsaTestKey& key = *keys[(start + i) % 3];
      const Bytes input = key.RandomBelowModulus();
      if (RsaPublicOperation(key.Length(), key.Modulus().data(), input.data()) != key.PublicRaw(input))
        ++*mismatches;
    }
  };
  // One counter per thread, added up only after the joins, so no lock is needed.
  int mismatches[3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back(run, t, &mismatches[t]);
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches[0] + mismatches[1] + mismatches[2], 0);
}

// Montgomery arithmetic needs an odd modulus, so this one has to be handled in another way. The
// leading zero byte shows that the result keeps the given length.
TEST(RsaPublicOperationKeysTest, EvenModulusStillComputesThePower) {
  // 3^4 = 81 = 1 mod 16, so 3^65537 = 3 mod 16.
  const Bytes modulus = {0x00, 0x10};
  const Bytes input = {0x00, 0x03};
  EXPECT_EQ(RsaPublicOperation(2, modulus.data(), input.data()), input);
}

TEST(RsaPublicOperationKeysTest, InputNotBelowModulusIsReduced) {
  const RsaTestKey& key = RsaTestKey::Shared(768);
  EXPECT_EQ(RsaPublicOperation(key.Length(), key.Modulus().data(), key.Modulus().data()),
            Bytes(key.Length(), 0));
}

// The public operation throws for a length of 0, a length above the maximum and a zero modulus,
// while the two signature checks just return false. The buffers are one byte longer than the
// maximum, so even the refused length lies inside them.
TEST(RsaPublicOperationKeysTest, RefusesModulusItCannotUse) {
  const Bytes zero(kMaxModulusBytes + 1, 0);
  Bytes big(kMaxModulusBytes + 1, 0xFF);
  EXPECT_THROW(RsaPublicOperation(0, big.data(), big.data()), std::invalid_argument);
  EXPECT_THROW(RsaPublicOperation(kMaxModulusBytes + 1, big.data(), big.data()), std::invalid_argument);
  EXPECT_THROW(RsaPublicOperation(96, zero.data(), big.data()), std::invalid_argument);
  EXPECT_FALSE(VerifyIso9796Signature(Digest(0).data(), 96, zero.data(), big.data()));
  EXPECT_FALSE(VerifyDigestSuffix(Digest(0).data(), 96, zero.data(), big.data()));
  EXPECT_FALSE(VerifyIso9796Signature(Digest(0).data(), kMaxModulusBytes + 1, big.data(), big.data()));
  EXPECT_FALSE(VerifyDigestSuffix(Digest(0).data(), kMaxModulusBytes + 1, big.data(), big.data()));
  EXPECT_FALSE(VerifyDigestSuffix(Digest(0).data(), kDigestBytes - 1, big.data(), big.data()));
}

// The padding may hold no zero, because the first zero after the 02 marks the start of the data.
// With 96 bytes and 16 of data that separator is at 96 - 16 - 1 = 79.
void ExpectType2Block(const Bytes& block, const Bytes& data) {
  const std::size_t k = block.size();
  const std::size_t separator = k - data.size() - 1;
  ASSERT_EQ(block[0], 0x00);
  ASSERT_EQ(block[1], 0x02);
  EXPECT_EQ(std::count(block.begin() + 2, block.begin() + static_cast<std::ptrdiff_t>(separator), 0), 0);
  EXPECT_EQ(block[separator], 0x00);
  EXPECT_TRUE(
      std::equal(data.begin(), data.end(), block.begin() + static_cast<std::ptrdiff_t>(separator) + 1));
}

TEST(Pkcs1Type2PadTest, LongestDataLeavesEightPaddingBytes) {
  // 96 - 85 leaves 11 bytes: 00 02, eight of padding at indexes 2 to 9, and the separator at 10.
  const Bytes data(85, 0xA5);
  const std::optional<Bytes> block = Pkcs1Type2Pad(96, data.data(), data.size());
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 96u);
  ExpectType2Block(*block, data);
  EXPECT_NE((*block)[9], 0x00);
  EXPECT_EQ((*block)[10], 0x00);
}

// 86 bytes would leave room for only seven padding bytes, and a block of 10 is below the minimum
// of 11 even without data.
TEST(Pkcs1Type2PadTest, RefusesDataThatDoesNotFit) {
  const Bytes data(86, 0xA5);
  EXPECT_FALSE(Pkcs1Type2Pad(96, data.data(), 86));
  EXPECT_FALSE(Pkcs1Type2Pad(10, data.data(), 0));
}

// 77 random bytes hold a zero about every fourth block, so repeated blocks exercise the redraw.
TEST(Pkcs1Type2PadTest, SessionKeyGetsSeventySevenNonZeroPaddingBytes) {
  Bytes data(16);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 50; ++i) {
    const std::optional<Bytes> block = Pkcs1Type2Pad(96, data.data(), data.size());
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 96u);
    EXPECT_EQ(std::count(block->begin() + 2, block->begin() + 79, 0), 0);
    ExpectType2Block(*block, data);
  }
}

TEST(Iso9796RepresentativeTest, LayoutFor768Bits) {
  const Bytes digest = Digest(0x00); // 00 01 .. 13
  // Each digest byte takes two places, its shadow first, so one copy fills 40 bytes. The copies
  // start at 56 and 16, and places 0 to 15 hold the last eight digest bytes, 0C to 13.
  const Bytes ir = Iso9796Representative(digest.data(), 96, 767);
  ASSERT_EQ(ir.size(), 96u);
  // The last digest byte 0x13: shadow 0x38 before it, its low nibble moved up before the 6.
  EXPECT_EQ(ir[95], 0x36);
  EXPECT_EQ(ir[94], 0x38);
  EXPECT_EQ(ir[93], 0x12);
  EXPECT_EQ(ir[92], 0x35);
  // The start of the rightmost copy: digest byte 0x00, its shadow 0xEE marked with 1.
  EXPECT_EQ(ir[57], 0x00);
  EXPECT_EQ(ir[56], 0xEF);
  EXPECT_EQ(ir[55], 0x13);
  EXPECT_EQ(ir[54], 0x38);
  // Digest byte 0x0C leads; its shadow 0xE7 is cut to 7 bits with bit 6 set.
  EXPECT_EQ(ir[1], 0x0C);
  EXPECT_EQ(ir[0], 0x67);
  EXPECT_EQ(ir[0] & 0x80, 0);
  EXPECT_EQ(ir[0] & 0x40, 0x40);
  EXPECT_EQ(ir[95] & 0x0F, 0x06);
}

TEST(Iso9796RepresentativeTest, WholeByteBitLengthClearsLeadingByte) {
  const Bytes digest = Digest(0x00);
  // 768 bits fill 96 bytes exactly, so the first of the 97 stays zero and the forced top bit is in
  // the second.
  const Bytes ir = Iso9796Representative(digest.data(), 97, 768);
  EXPECT_EQ(ir[0], 0x00);
  EXPECT_EQ(ir[1] & 0x80, 0x80);
}

class Iso9796SignatureTest : public testing::TestWithParam<unsigned> {
protected:
  const RsaTestKey& key = RsaTestKey::Shared(GetParam());
  const std::size_t L = key.Length();
  const Bytes digest = Digest(0x40);

  bool Verify(const Bytes& d, const Bytes& signature) const {
    return VerifyIso9796Signature(d.data(), L, key.Modulus().data(), signature.data());
  }
  // Asks for one bit less than the modulus has, which keeps the block below it. With 769 bits the
  // top byte is 01: 8 * 97 = 776 less seven clear bits gives 769, and 768 is passed. The loop ends
  // because the top byte is not zero.
  Bytes Representative() const {
    std::size_t bits = 8 * L;
    for (std::uint8_t top = 0x80; !(key.Modulus()[0] & top); top >>= 1)
      --bits;
    return Iso9796Representative(digest.data(), L, bits - 1);
  }
};

TEST_P(Iso9796SignatureTest, BothAdmissibleValuesAreGood) {
  const Bytes signature = key.PrivateRaw(Representative());
  EXPECT_TRUE(Verify(digest, signature));
  // (n - s)^e = n - IR, so the check must accept modulus - x.
  EXPECT_TRUE(Verify(digest, Subtract(key.Modulus(), signature)));
}

TEST_P(Iso9796SignatureTest, AnyChangeIsBad) {
  const Bytes signature = key.PrivateRaw(Representative());
  Bytes changedSignature = signature;
  changedSignature[L / 2] ^= 0x01;
  EXPECT_FALSE(Verify(digest, changedSignature));

  Bytes changedDigest = digest;
  changedDigest[7] ^= 0x80;
  EXPECT_FALSE(Verify(changedDigest, signature));

  // This block gets a signature of its own, so it comes back exactly as altered and only a
  // comparison of its leading bytes can refuse it. With 769 bits byte 0 is zero and the search
  // takes byte 1.
  Bytes firstByteOff = Representative();
  *std::find_if(firstByteOff.begin(), firstByteOff.end(), [](std::uint8_t b) { return b != 0; }) ^= 0x01;
  EXPECT_FALSE(Verify(digest, key.PrivateRaw(firstByteOff)));
}

// 769 bits gives a representative of a whole number of bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, Iso9796SignatureTest, testing::Values(768u, 769u, 1024u), BitsName);

TEST(VerifyDigestSuffixTest, OnlyTheLastTwentyBytesCount) {
  const RsaTestKey& key = RsaTestKey::Shared(1024);
  const std::size_t L = key.Length();
  const Bytes digest = Digest(0x80);
  for (Bytes x : {key.RandomBelowModulus(), Bytes(L, 0)}) {
    // Only the end is overwritten, so the first byte still keeps x below the modulus.
    std::copy(digest.begin(), digest.end(), x.end() - kDigestBytes);
    const Bytes signature = key.PrivateRaw(x);
    EXPECT_TRUE(VerifyDigestSuffix(digest.data(), L, key.Modulus().data(), signature.data()));
    Bytes other = digest;
    other[kDigestBytes - 1] ^= 0x01;
    EXPECT_FALSE(VerifyDigestSuffix(other.data(), L, key.Modulus().data(), signature.data()));
  }
}

} // namespace
} // namespace zev::crypto
