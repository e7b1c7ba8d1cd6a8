// What each card kind refuses of a host's input before anything changes: bank keys it cannot
// import, contact texts it cannot store. A refusal leaves card and object as they were, which a
// later session on the same card image shows.
#include "VirtualCardHost.h"

namespace zev::test {
namespace {

constexpr const char16_t* kPin = u"123456";

// The default digit C makes valid hex, so a row built with it can be refused for its length but
// not for its characters.
std::u16string Digits(std::size_t count, char16_t digit = u'C') {
  return std::u16string(count, digit);
}

class HostInputVirtualCardTest : public VirtualCardHost, public testing::WithParamInterface<sim::CardKind> {
protected:
  void SetUp() override {
    VirtualCardHost::SetUp();
    NewCard(OneContactCard(GetParam()));
    ASSERT_EQ(Login(kPin).hr, S_OK);
  }
  bool IsZka() const { return GetParam() == sim::CardKind::ZKA; }
  // State, number and version of a key, as one text.
  std::u16string KeyState(LONG keyId) {
    // The three attributes are compared as one text, so a refused import that changed just the
    // number or the version shows up as well.
    return KeyAttribute(keyId, 1) + u"/" + KeyAttribute(keyId, 6) + u"/" + KeyAttribute(keyId, 7);
  }
};

TEST_P(HostInputVirtualCardTest, RefusedBankKeyImportLeavesTheKeyAsItWas) {
  struct Case {
    const char* name;
    std::u16string modulus;
    bool forZka; // the row's card kinds: ZKA or the two kinds with 96-byte key entries
    HRESULT hr;
    const char16_t* description = kMessage3; // what GD and Orlanet say for E_FAIL
  };
  const Case cases[] = {
      {"NoHexDigits", Digits(256, u'Z'), true, E_INVALIDARG},
      {"NoHexDigits", Digits(192, u'Z'), false, E_INVALIDARG},
      {"OddDigitCount", Digits(257), true, E_INVALIDARG},
      {"OddDigitCount", Digits(191), false, E_INVALIDARG},
      {"ByteAboveTheCharacterRange", Digits(190) + u"\u0130C", false, E_INVALIDARG},
      {"ShorterThan128Bytes", Digits(254), true, E_FAIL},
      {"LongerThan96Bytes", Digits(194), false, E_FAIL},
      {"ShorterThan96Bytes", Digits(190), false, E_FAIL, kBankKeyTooShort},
      {"ZeroBytesInFront", u"00" + Digits(190), false, E_FAIL, kBankKeyTooShort},
      {"AllZero", Digits(192, u'0'), false, E_FAIL, kBankKeyTooShort},
  };
  for (LONG keyId : {150L, 145L}) {
    const std::u16string before = KeyState(keyId);
    for (const Case& c : cases) {
      if (c.forZka != IsZka())
        continue;
      SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(keyId));
      const HostResult result =
          Observe(security->ImportPublicKey(keyId, 12, 3, Bstr(c.modulus).Get(), 0, nullptr));
      EXPECT_EQ(result.hr, c.hr);
      if (c.hr == E_FAIL && !IsZka()) {
        EXPECT_EQ(result.description, c.description);
      }
      EXPECT_EQ(KeyState(keyId), before);
    }
    Reconnect();
    ASSERT_EQ(Login(kPin).hr, S_OK);
    EXPECT_EQ(KeyState(keyId), before) << "key " << keyId << " on the card";
  }
  // No bank key was ever imported, so none encrypts.
  Bstr cryptogram;
  EXPECT_TRUE(FAILED(
      security->EncryptSessionKey(150, Bstr(u"00112233445566778899AABBCCDDEEFF").Get(), cryptogram.Put())));
}

TEST_P(HostInputVirtualCardTest, ContactTextsOutsideTheCardsCharacterSetAreRefused) {
  struct Case {
    const char* name;
    const char16_t* field;
    const char16_t* value;
    bool storedByGdAndOrlanet;
    bool storedByZka;
  };
  // The euro sign is not in Latin-1, which tells the ZKA row apart from the other two kinds.
  // U+0130 ends in the byte 0x30, so a plain cut to eight bits would store 0STANBUL instead of
  // refusing.
  const Case cases[] = {
      {"Latin1", u"BankCode", u"M\u00fcller", true, true},
      {"EuroSign", u"UserID", u"\u20acuro", false, true},
      {"Japanese", u"CommunicationsAddress", u"\u65e5\u672c", false, false},
      {"LookAlikeOfALetter", u"BankCode", u"\u0130STANBUL", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stored = IsZka() ? c.storedByZka : c.storedByGdAndOrlanet;
    // Read anew for each row, since rows build on one another: the first stores Müller as the bank
    // code, and the last, refused on the same field, must leave Müller there.
    const std::u16string before = Parameter(c.field);
    const HostResult result = Put(c.field, c.value);
    EXPECT_EQ(result.hr, stored ? S_OK : E_INVALIDARG);
    const std::u16string expected = stored ? std::u16string(c.value) : before;
    EXPECT_EQ(Parameter(c.field), expected);
    // The login below also prepares the next row, which needs an authenticated object to read and
    // write parameters.
    Reconnect();
    ASSERT_EQ(Login(kPin).hr, S_OK);
    EXPECT_EQ(Parameter(c.field), expected) << "on the card";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostInputVirtualCardTest,
                         testing::Values(sim::CardKind::Orlanet, sim::CardKind::GD, sim::CardKind::ZKA),
                         [](const testing::TestParamInfo<sim::CardKind>& row) {
                           // The returned text becomes the suffix of the test name. The default
                           // branch stands for ZKA, the one value of the list above without a case
                           // of its own.
                           switch (row.param) {
                           case sim::CardKind::Orlanet:
                             return std::string("Orlanet");
                           case sim::CardKind::GD:
                             return std::string("GD");
                           default:
                             return std::string("ZKA");
                           }
                         });

} // namespace
} // namespace zev::test
