// The module object on a virtual GD card, as a host uses it: first login from the transport state,
// contacts written and read back, a signature checked with the card's public key, a decipher.
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "base/Bstr.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "module/CZEVSecurityICC.h"
#include "sim/SimulatedTerminal.h"
#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"

namespace zev::test {
namespace {

// Members are destroyed in reverse order of declaration, so the module pointer goes before the
// terminal, and the temporary registry root, whose folder holds the card image, goes last.
class GDVirtualCardTest : public ::testing::Test {
protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    sim::NewCardOptions options;
    options.kind = sim::CardKind::GD;
    options.pin = "123456";
    options.transportState = true;
    sim::NewContact contact;
    contact.bankCode = "12030000";
    contact.userId = "USER1";
    contact.customerId = "CUSTOMER1";
    contact.commAddress = "hbci.example.de";
    contact.addressSuffix = "3000";
    options.contacts = {contact};
    const std::string image = (registry.Path() / "gd.json").string();
    sim::CreateCardImage(image, options);
    // The image must exist on disk before it is inserted, and the card is in the terminal before
    // the module gets that terminal.
    terminal->InsertCardImage(image);

    ASSERT_EQ(CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid()), S_OK);
    ComPtr<IZEVSecurityCardTerminal> cardTerminal;
    ASSERT_EQ(security.As(IID_IZEVSecurityCardTerminal, cardTerminal), S_OK);
    // The module is driven through two interfaces of one object: this one takes the terminal,
    // IZEVSecurity4 does the work. An ASSERT that fails in SetUp skips the test body, so the test
    // never runs on a null pointer.
    ASSERT_EQ(cardTerminal->put_CardTerminal(terminal.Get()), S_OK);
  }
  void TearDown() override {
    // The module must be released while COM is still initialised. Left to the member's destructor,
    // the release would come after CoUninitialize.
    security.Reset();
    CoUninitialize();
  }

  HRESULT Login() { return security->Authenticate(Bstr(u"1").Get(), Bstr(u"123456").Get()); }
  std::u16string Parameter(const char16_t* name) {
    Bstr value;
    // EXPECT instead of ASSERT, because a gtest ASSERT needs a function that returns void. After a
    // failed read the caller still gets whatever text the Bstr holds.
    EXPECT_EQ(security->get_Parameter(Bstr(name).Get(), value.Put()), S_OK) << "get " << Bstr(name).ToAnsi();
    return std::u16string(value.View());
  }
  crypto::Bytes Modulus(LONG keyId) {
    Bstr value;
    EXPECT_EQ(security->get_KeyAttribute(keyId, 8, value.Put()), S_OK);
    // Right alignment puts the number at the end of 96 bytes, the length of a 768-bit modulus,
    // which is the form the RSA helpers below are given.
    return crypto::HexToBytesRightAligned(value.Get(), value.Length(), 96, nullptr);
  }

  TempRegistryRoot registry;
  ComPtr<sim::SimulatedTerminal> terminal = sim::SimulatedTerminal::Create();
  ComPtr<IZEVSecurity4> security;
};

TEST_F(GDVirtualCardTest, FirstLoginContactsSignatureAndDecipher) {
  ASSERT_EQ(Login(), S_OK);
  EXPECT_EQ(Parameter(u"IsAuthenticated"), u"1");
  EXPECT_EQ(Parameter(u"BankCode"), u"12030000");
  EXPECT_EQ(Parameter(u"CommunicationsAddressSuffix"), u"3000");

  ASSERT_EQ(security->put_Parameter(Bstr(u"UserID").Get(), Bstr(u"USER2").Get()), S_OK);
  ASSERT_EQ(security->put_Parameter(Bstr(u"CustomerID").Get(), Bstr(u"CUSTOMER2").Get()), S_OK);
  // A new session reads what the card now holds; the PIN set at first use is the PIN.
  ASSERT_EQ(Login(), S_OK);
  EXPECT_EQ(Parameter(u"UserID"), u"USER2");
  EXPECT_EQ(Parameter(u"CustomerID"), u"CUSTOMER2");
  EXPECT_NE(Parameter(u"XML").find(u"<Type>GD</Type>"), std::u16string::npos);

  const std::u16string digestText = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
  Bstr signature;
  ASSERT_EQ(security->SignMessageDigest(129, Bstr(digestText).Get(), signature.Put()), S_OK);
  const crypto::Bytes digest = crypto::HexToBytes(digestText, 20);
  const crypto::Bytes signatureBytes =
      crypto::HexToBytesRightAligned(signature.Get(), signature.Length(), 96, nullptr);
  const crypto::Bytes signingModulus = Modulus(129);
  EXPECT_TRUE(
      crypto::VerifyIso9796Signature(digest.data(), 96, signingModulus.data(), signatureBytes.data()));

  const std::u16string sessionKey = u"00112233445566778899AABBCCDDEEFF";
  // The 16-byte session key sits at the end of the block behind 80 zero bytes. Raw RSA needs a
  // number smaller than the modulus, and the leading zeros see to that.
  const crypto::Bytes block =
      crypto::HexToBytesRightAligned(sessionKey.data(), sessionKey.size(), 96, nullptr);
  const crypto::Bytes decipherModulus = Modulus(134);
  const Bstr cryptogram(
      crypto::BytesToHexW(crypto::RsaPublicOperation(96, decipherModulus.data(), block.data())));
  Bstr deciphered;
  ASSERT_EQ(security->DecryptSessionKey(134, cryptogram.Get(), deciphered.Put()), S_OK);
  const std::u16string plain(deciphered.View());
  // Checked first because the subtraction below is unsigned: a shorter text would wrap round to a
  // huge position and substr would throw. Comparing the tail leaves open how many padding digits
  // come before the key.
  ASSERT_GE(plain.size(), sessionKey.size());
  EXPECT_EQ(plain.substr(plain.size() - sessionKey.size()), sessionKey);
}

} // namespace
} // namespace zev::test
