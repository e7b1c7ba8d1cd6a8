/*
 * Exercises the card base class over a scripted channel, through a subclass whose required
 * operations return constants. Tests that reach the card first queue the expected commands with
 * their answers, then call Open and check the identification it keeps or the error it throws. The
 * others call the object without queuing anything, to fix the initial key records and the defaults
 * of the optional operations.
 */
#include "cards/Chipcard.h"

#include <gtest/gtest.h>

#include "support/ExpectedErrors.h"
#include "support/ScriptedChannel.h"

namespace zev::cards {
namespace {

using test::CatchCardError;

// Only the base class's behaviour matters here; the required operations are never called.
class BareCard final : public Chipcard {
public:
  using Chipcard::Chipcard;
  bool VerifyPin(BSTR, bool) override { return true; }
  LONG GetDefaultContactIndex() override { return 1; }
  void LoadKeys() override {}
  void StoreContact(const Contact&) override {}
  void EraseContact() override {}
  void StoreKeyState(LONG) override {}
  Bstr EncryptSessionKey(LONG, BSTR) override { return {}; }
  Bstr DecryptSessionKey(LONG, BSTR) override { return {}; }
  Bstr SignMessageDigest(LONG, BSTR) override { return {}; }
  bool VerifySignature(LONG, BSTR, BSTR) override { return false; }
  LONG GetSignatureID() override { return 0; }
  void ImportPublicKey(LONG, BSTR) override {}
  Bstr ReadKeyModulus(LONG) override { return {}; }
};

// The channel is declared first because members are constructed in that order and the card is
// given the channel.
class ChipcardTest : public testing::Test {
protected:
  test::ScriptedChannel channel;
  BareCard card{channel};
};

// State 8 stands for a missing key. For an unknown id KeyRecordFor answers null, while
// RequireKeyRecord throws, so callers of the first must test the pointer.
TEST_F(ChipcardTest, EverySevenKeyRecordsStartsMissingAndOtherIdsHaveNone) {
  for (LONG id : {129, 134, 142, 143, 145, 150, 258}) {
    SCOPED_TRACE(id);
    KeyRecord* key = card.KeyRecordFor(id);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->State, 8);
    EXPECT_EQ(key->Number, 0);
    EXPECT_EQ(key->Version, 0);
    EXPECT_EQ(key->CertificateType, 0);
  }
  EXPECT_EQ(card.KeyRecordFor(200), nullptr);
  EXPECT_NE(card.KeyRecordFor(129), card.KeyRecordFor(134));
  EXPECT_EQ(CatchCardError([&] { card.RequireKeyRecord(200); }).code, E_INVALIDARG);
}

// Open selects 3F00, then 2F02, and reads 0C, that is 12 bytes. The 24 digits are kept in the case
// the card sent.
TEST_F(ChipcardTest, OpenSelectsTheMasterFileAndReadsTheCardIdentification) {
  channel.Script()
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", "0123456789abcdef01234567");
  card.Open();
  EXPECT_EQ(std::u16string(card.CID().View()), u"0123456789abcdef01234567");
}

// Answers of 11 and 13 bytes, and one of the right length with a character that is no hex digit.
// The identification must stay empty after each.
TEST_F(ChipcardTest, OpenRefusesAnIdentificationOfTheWrongSize) {
  for (const char* answer :
       {"0123456789ABCDEF012345", "0123456789ABCDEF0123456789", "0123456789ABCDEF0123456X"}) {
    SCOPED_TRACE(answer);
    channel.Script().Expect("00A4000C023F00", "").Expect("00A4000C022F02", "").Expect("00B000000C", answer);
    auto caught = CatchCardError([&] { card.Open(); });
    EXPECT_EQ(caught.code, E_FAIL);
    EXPECT_EQ(caught.description, test::kMessage3);
    EXPECT_TRUE(card.CID().Empty());
  }
}

// The status word forms the low half of the HRESULT: 6A82 becomes 0x80046A82.
TEST_F(ChipcardTest, OpenWithoutTheIdentificationFileFailsWithTheStatusWord) {
  channel.Script().Expect("00A4000C023F00", "").Expect("00A4000C022F02", "", 0x6A82);
  auto caught = CatchCardError([&] { card.Open(); });
  EXPECT_EQ(caught.code, static_cast<HRESULT>(0x80046A82));
  EXPECT_EQ(caught.description, test::kMessage3);
}

// Null PINs are fine here because the default ChangePin throws E_NOTIMPL whatever it is given. The
// optional reads answer with empty values or 0 instead of throwing.
TEST_F(ChipcardTest, DefaultsOfTheOptionalOperations) {
  auto change = CatchCardError([&] { card.ChangePin(nullptr, nullptr); });
  EXPECT_EQ(change.code, E_NOTIMPL);
  EXPECT_EQ(change.description, test::kMessage14);
  auto onReader = CatchCardError([&] { card.ChangePinOnReader(); });
  EXPECT_EQ(onReader.code, E_NOTIMPL);
  EXPECT_EQ(onReader.description, test::kMessage15);
  EXPECT_EQ(card.GetContactCapacity(), 0);
  EXPECT_TRUE(card.ReadKeyCertificate(129).Empty());
  EXPECT_TRUE(card.GetRandomBytes().Empty());
  EXPECT_TRUE(card.GetContactXml().Empty());
  Bstr mode(u"S");
  card.SetSignatureMode(mode.Get());
  EXPECT_EQ(std::u16string(card.SignatureMode().View()), u"S");
}

} // namespace
} // namespace zev::cards
