// The security module on the real stack: activated by ProgID, it creates the banking component,
// which opens the vpcd reader through pcscd, where card-changer.sh serves a virtual card of each
// kind. Run through tests/e2e/run-e2e.sh, which passes the reader and the first image.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "siblings/banking/TerminalCalls.h"
#include "support/TempRegistryRoot.h"
#include "terminals/pcsc/PcscApi.h"

namespace zev::test {
namespace {

namespace pcsc = banking::pcsc;

constexpr const char16_t* kDigest = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
constexpr const char16_t* kPin = u"123456";

// An unset variable reads as an empty string, so SetUp can test for it instead of handling a null
// pointer.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The card in the vpcd reader, changed through card-changer.sh; waits until pcscd has seen it.
class CardChanger {
public:
  // The first image's folder is also where card-changer.sh keeps `current` and `serve.pid`, the
  // two files Set uses.
  CardChanger()
      : dir_(std::filesystem::path(Env("ZEV_E2E_IMAGE")).parent_path()), api_(banking::PcscApi::System()) {
    api_->EstablishContext(context_);
  }
  ~CardChanger() { api_->ReleaseContext(context_); }

  std::string Image(const std::string& name) const { return (dir_ / name).string(); }

  // A freshly served card that the virtual reader could not power up in time (a loaded machine)
  // stays mute until it is inserted again, as a real card would be taken out and put back.
  void Insert(const std::string& image) {
    // Starts as true so that the card goes in at least once; a card that answers ends the loop,
    // and after three mute ones the test fails.
    bool mute = true;
    for (int attempt = 0; attempt < 3 && mute; ++attempt) {
      // The old card has to be seen leaving first. Otherwise WaitFor(true) could be satisfied by
      // the card that was already there.
      Pull();
      Set(image);
      EXPECT_TRUE(WaitFor(true)) << "no card came in";
      // WaitFor has just stored the state that ended the wait, so the mute bit belongs to this
      // insertion.
      mute = (lastState_ & pcsc::kStateMute) != 0;
    }
    EXPECT_FALSE(mute) << "the card stayed mute";
  }
  void Pull() {
    Set("");
    EXPECT_TRUE(WaitFor(false)) << "the card stayed in";
  }

private:
  void Set(const std::string& image) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the signal makes the server read it.
    std::ofstream(dir_ / "current") << image << "\n";
    std::ifstream pidFile(dir_ / "serve.pid");
    int pid = 0;
    pidFile >> pid;
    // A missing or unreadable pid file leaves 0, and kill with 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGHUP);
  }
  bool WaitFor(bool present) {
    // Unaware makes the first call report the present state at once, so a reader that is already
    // as wanted costs no wait.
    std::vector<banking::ReaderState> states{{Env("ZEV_E2E_READER"), pcsc::kStateUnaware, 0}};
    // Sixty waits of 500 ms give the reader about 30 seconds if each one runs out.
    for (int round = 0; round < 60; ++round) {
      std::uint32_t rc = api_->GetStatusChange(context_, 500, states);
      if (rc == pcsc::kSuccess) {
        bool isPresent = (states[0].eventState & pcsc::kStatePresent) != 0;
        lastState_ = states[0].eventState;
        if (isPresent == present)
          return true;
        // The reported state becomes the known one, without its changed bit, so that the next call
        // blocks until something differs. Otherwise each round would return at once and the rounds
        // would be used up in moments.
        states[0].currentState = states[0].eventState & ~pcsc::kStateChanged;
      }
    }
    return false;
  }

  std::filesystem::path dir_;
  std::uint32_t lastState_ = 0;
  std::shared_ptr<banking::PcscApi> api_;
  banking::PcscContext context_ = 0;
};

class BankingEndToEndTest : public ::testing::Test {
protected:
  // Runs once for each suite built on this fixture, before its first test. The registry root comes
  // first because both the registrations and the reader setting follow it.
  static void SetUpTestSuite() {
    registry = new TempRegistryRoot();
    for (const char* library : {"ZEV_MODULE_LIB", "ZEV_BANKING_LIB"}) {
      // The single quotes keep a path with blanks together as one shell word.
      std::string command = "'" + Env("ZEV_REGSVR") + "' /s '" + Env(library) + "'";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The component's own setting names the reader.
    std::string reader = Env("ZEV_E2E_READER");
    // Widens byte by byte, which is right for reader names in ASCII.
    std::u16string value(reader.begin(), reader.end());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts bytes and includes the terminating null: a name of 10 characters gives (10 +
    // 1) * 2 = 22.
    RegSetValueExW(key, u"CardReader", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
  }
  static void TearDownTestSuite() {
    delete registry;
    registry = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(Env("ZEV_E2E_READER").empty()) << "run through run-e2e.sh";
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    // The interface has to be released while COM is still initialised; the member's own destructor
    // would run only after TearDown.
    security.Reset();
    CoUninitialize();
  }

  void NewSession() {
    // Lets go of the previous object before creating the next, so that nothing it remembers can
    // answer for the card.
    security.Reset();
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSecurityICC.1", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVSecurity4, security.PutVoid()),
              S_OK);
  }
  CallResult Authenticate() {
    return Outcome(
        [&] { return security->Authenticate(Text(std::u16string()), Text(std::u16string(kPin))); });
  }
  std::u16string Parameter(const char16_t* name) {
    BSTR value = nullptr;
    EXPECT_EQ(security->get_Parameter(Text(std::u16string(name)), &value), S_OK);
    return Take(value);
  }
  // Returns the modulus without leading filler, because SignatureGood takes its size as the key
  // length. If 256 hex digits come back with 96 significant bytes, only the last 96 of the 128
  // bytes are kept.
  crypto::Bytes Modulus() {
    BSTR value = nullptr;
    EXPECT_EQ(security->get_KeyAttribute(129, 8, &value), S_OK);
    std::u16string hex = Take(value);
    std::size_t significant = 0;
    crypto::Bytes bytes =
        crypto::HexToBytesRightAligned(hex.data(), hex.size(), hex.size() / 2, &significant);
    bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(significant));
    return bytes;
  }

  static TempRegistryRoot* registry;
  CardChanger cards;
  ComPtr<IZEVSecurity4> security;
};

TempRegistryRoot* BankingEndToEndTest::registry = nullptr;

struct KindCase {
  const char* name;
  // Beside the image run-e2e.sh names; empty for that image itself.
  const char* image;
  // Looked for as a part of the XML parameter after login, which shows that the module recognised
  // the kind of card.
  const char16_t* type;
  // Chooses the check in SignatureGood: a PKCS #1 block if true, ISO 9796 if false.
  bool pkcs1;
};

const KindCase kKinds[] = {
    {"Orlanet", "", u"<Type>Orlanet</Type>", false},
    {"GD", "gd.json", u"<Type>GD</Type>", false},
    {"ZKA", "zka.json", u"<Type>ZKA</Type>", true},
};

// Takes the signature by value because it is padded here to the length of the modulus.
bool SignatureGood(const crypto::Bytes& modulus, const crypto::Bytes& digest, crypto::Bytes signature,
                   bool pkcs1) {
  const std::size_t L = modulus.size();
  // Also keeps the subtraction below from wrapping around.
  if (signature.size() > L)
    return false;
  // A signature is a number and may arrive without its leading zeros: 95 bytes for a 96-byte
  // modulus get one zero in front.
  signature.insert(signature.begin(), L - signature.size(), 0);
  if (!pkcs1)
    return crypto::VerifyIso9796Signature(digest.data(), L, modulus.data(), signature.data());
  // PKCS #1 v1.5 block type 1 over the DigestInfo of SHA-1.
  crypto::Bytes block = crypto::RsaPublicOperation(L, modulus.data(), signature.data());
  // The block is built from its end to its front. With a 128-byte modulus, 15 bytes of prefix and
  // 20 of digest make 35, the zero separator makes 36, 128 - 36 - 2 = 90 bytes of FF follow, and
  // 00 01 fills the 128.
  crypto::Bytes expected = crypto::HexToBytes(std::string_view("3021300906052B0E03021A05000414"), 15);
  expected.insert(expected.end(), digest.begin(), digest.end());
  expected.insert(expected.begin(), 0x00);
  expected.insert(expected.begin(), L - expected.size() - 2, 0xFF);
  expected.insert(expected.begin(), {0x00, 0x01});
  return block == expected;
}

class CardKindTest : public BankingEndToEndTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CardKindTest, AuthenticatesReadsSignsAndWritesThroughPcscd) {
  const KindCase& kind = GetParam();
  cards.Insert(*kind.image ? cards.Image(kind.image) : Env("ZEV_E2E_IMAGE"));
  NewSession();
  CallResult login = Authenticate();
  ASSERT_EQ(login.hr, S_OK) << std::string(login.description.begin(), login.description.end());
  EXPECT_NE(Parameter(u"XML").find(kind.type), std::u16string::npos);

  BSTR signature = nullptr;
  ASSERT_EQ(security->SignMessageDigest(129, Text(std::u16string(kDigest)), &signature), S_OK);
  std::u16string signatureHex = Take(signature);
  crypto::Bytes digest = crypto::HexToBytes(std::u16string_view(kDigest), 20);
  crypto::Bytes signatureBytes = crypto::HexToBytes(signatureHex, signatureHex.size() / 2);
  crypto::Bytes modulus = Modulus();
  EXPECT_TRUE(SignatureGood(modulus, digest, signatureBytes, kind.pkcs1));
  // One flipped bit must make the check fail, which shows that the success above was not a check
  // that accepts anything.
  digest[0] ^= 1;
  EXPECT_FALSE(SignatureGood(modulus, digest, signatureBytes, kind.pkcs1));

  ASSERT_EQ(security->put_Parameter(Text(std::string("UserID")), Text(std::string("PCSCUSER"))), S_OK);
  ASSERT_EQ(security->put_Parameter(Text(std::string("CommunicationsAddress")),
                                    Text(std::string("pcsc.example.de"))),
            S_OK);
  // A new object has to authenticate and read the values again, so they can't come from the memory
  // of the one that wrote them.
  NewSession();
  ASSERT_EQ(Authenticate().hr, S_OK);
  EXPECT_EQ(Parameter(u"UserID"), u"PCSCUSER");
  EXPECT_EQ(Parameter(u"CommunicationsAddress"), u"pcsc.example.de");
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Kinds, CardKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(BankingEndToEndTest, PulledCardGivesAClearErrorAndTheNextAuthenticateWorks) {
  cards.Insert(Env("ZEV_E2E_IMAGE"));
  NewSession();
  ASSERT_EQ(Authenticate().hr, S_OK);

  // The session stays open while its card goes, so the next call has to notice the loss by itself.
  cards.Pull();
  BSTR signature = nullptr;
  CallResult pulled =
      Outcome([&] { return security->SignMessageDigest(129, Text(std::u16string(kDigest)), &signature); });
  // SysFreeString accepts null, so this holds whether or not the failed call set a string. The
  // variable is cleared because it is used and freed again below.
  SysFreeString(signature);
  signature = nullptr;
  // The PC/SC code comes through unchanged as the HRESULT; the cast compares the two as unsigned
  // values.
  EXPECT_EQ(static_cast<std::uint32_t>(pulled.hr), pcsc::kRemovedCard);
  EXPECT_EQ(pulled.description,
            u"Die Chipkarte wurde aus dem Leser genommen. Bitte stecken Sie sie wieder ein "
            u"und authentifizieren Sie sich erneut.");

  cards.Insert(Env("ZEV_E2E_IMAGE"));
  // There is no NewSession here on purpose: the same object has to recover through Authenticate
  // alone.
  CallResult again = Authenticate();
  ASSERT_EQ(again.hr, S_OK) << std::string(again.description.begin(), again.description.end());
  EXPECT_EQ(security->SignMessageDigest(129, Text(std::u16string(kDigest)), &signature), S_OK);
  SysFreeString(signature);
}

} // namespace
} // namespace zev::test
