// Faults at every card command of every operation, on virtual cards of each kind: the N-th
// ExecuteCommand of the operation fails with an HRESULT and error information, or answers 6F00,
// for every N the operation makes. The module must report an error with a description (the
// terminal's own for a failed call), and the object must stay usable: after the host hands the
// terminal in again, authentication and a card read work. The sanitizer build's LeakSanitizer
// checks that no fault path leaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <objbase.h>
#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "CountingTerminal.h"
#include "base/Bstr.h"
#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "module/CZEVSecurityICC.h"
#include "sim/Iso9796Signer.h"
#include "sim/RsaKey.h"
#include "sim/SimulatedTerminal.h"
#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"

namespace zev::test {
namespace {

// Has to equal the PIN that SetUp writes into the card image, or no Login succeeds.
constexpr const char16_t* kPin = u"123456";
constexpr const char16_t* kNewPin = u"654321";
constexpr const char16_t* kDigest = u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
constexpr const char16_t* kSessionKey = u"00112233445566778899AABBCCDDEEFF";
// Planted as the description of a failed call and compared exactly, so a text of the module's own
// in its place fails the test.
constexpr const char16_t* kTerminalFault = u"Verbindung zum Kartenleser unterbrochen.";

struct HostView {
  HRESULT hr = S_OK;
  std::u16string description;
};

// GetErrorInfo hands over the thread's error object and clears it, so this has to wrap the call
// under test directly, before another COM call can replace the description. If the call left no
// error object, the description stays empty.
HostView Observe(HRESULT hr) {
  HostView view{hr, {}};
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) == S_OK && info) {
    Bstr text;
    info->GetDescription(text.Put());
    view.description = std::u16string(text.View());
  }
  return view;
}

// A bank key of the size the card kind takes (ZKA cards at least 1024 bits), made once.
const sim::RsaKey& BankKey(sim::CardKind kind) {
  // Function statics, so the slow key generation happens once per process. The first call makes
  // both keys, whichever kind it asks for.
  static const sim::RsaKey shortKey = sim::RsaKey::Generate(768);
  static const sim::RsaKey longKey = sim::RsaKey::Generate(1024);
  return kind == sim::CardKind::ZKA ? longKey : shortKey;
}

// One module object on a fresh copy of a card, connected as a host connects it.
struct Session {
  // Copying the pristine image over the working one wipes whatever an earlier Session left there,
  // such as a changed PIN or an imported key. The module is given the counting terminal, while
  // faults are set on the simulated one behind it.
  Session(sim::CardKind cardKind, const std::string& pristine, const std::string& working) : kind(cardKind) {
    std::filesystem::copy_file(pristine, working, std::filesystem::copy_options::overwrite_existing);
    simulated = sim::SimulatedTerminal::Create();
    simulated->InsertCardImage(working);
    counting = CountingTerminal::Create(*simulated.Get());
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid()), S_OK);
    HandInTerminal();
  }
  // Also called after a fault, since a failed login drops the terminal. A failing ASSERT leaves
  // this method only; the test that called it goes on.
  void HandInTerminal() {
    ComPtr<IZEVSecurityCardTerminal> cardTerminal;
    ASSERT_EQ(security.As(IID_IZEVSecurityCardTerminal, cardTerminal), S_OK);
    ASSERT_EQ(cardTerminal->put_CardTerminal(counting.Get()), S_OK);
  }
  HRESULT Login(const char16_t* pin = kPin) {
    return security->Authenticate(Bstr(u"1").Get(), Bstr(pin).Get());
  }
  // Keeps the last "significant" bytes of the decoded attribute and erases the rest from the
  // front: of 128 bytes with 96 significant, the first 32 go. The DecryptSessionKey row sizes its
  // block by the length that remains.
  crypto::Bytes Modulus(LONG keyId) {
    Bstr hex;
    EXPECT_EQ(security->get_KeyAttribute(keyId, 8, hex.Put()), S_OK);
    std::size_t significant = 0;
    crypto::Bytes bytes =
        crypto::HexToBytesRightAligned(hex.Get(), hex.Length(), hex.Length() / 2, &significant);
    bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(significant));
    return bytes;
  }
  HRESULT ImportBankKey(LONG keyId) {
    return security->ImportPublicKey(keyId, 1, 1, Bstr(crypto::BytesToHexW(BankKey(kind).Modulus())).Get(), 0,
                                     nullptr);
  }

  // Members are destroyed from the bottom up, so the module object lets go of its terminal before
  // the two terminal pointers here are released.
  sim::CardKind kind;
  ComPtr<sim::SimulatedTerminal> simulated;
  ComPtr<CountingTerminal> counting;
  ComPtr<IZEVSecurity4> security;
};

// One row of the test: prepare runs after the login but before commands are counted or a fault is
// set, so its own commands are not targets. What it computes travels to run through argument,
// which stays empty for rows that need no input.
struct Operation {
  const char* name;
  bool needsLogin;
  // The GD card puts the key's state back after signing or deciphering and ignores a failure of
  // that last write, so the operation's own result stands.
  bool restoresKeyState;
  // Unfaulted preparation (bank keys, inputs read from the card).
  std::function<void(Session&, std::u16string& argument)> prepare;
  // Returns the module's HRESULT unjudged, because the same function serves the clean run and the
  // faulted ones.
  std::function<HRESULT(Session&, const std::u16string& argument)> run;
};

// The value is dropped; the test needs just the result and the commands that the read causes.
HRESULT GetParameter(Session& s, const char16_t* name) {
  Bstr value;
  return s.security->get_Parameter(Bstr(name).Get(), value.Put());
}

// Rows do not depend on their order, since each run starts from the pristine card. Keys 129 and
// 134 are used as the card comes, for signing and deciphering; 145 and 150 are bank keys that a
// row has to import before it can use them.
const Operation kOperations[] = {
    {"Authenticate", false, false, nullptr, [](Session& s, const std::u16string&) { return s.Login(); }},
    {"get XML", true, false, nullptr,
     [](Session& s, const std::u16string&) { return GetParameter(s, u"XML"); }},
    {"get ContactCapacity", true, false, nullptr,
     [](Session& s, const std::u16string&) { return GetParameter(s, u"ContactCapacity"); }},
    {"get SignatureID", true, false, nullptr,
     [](Session& s, const std::u16string&) { return GetParameter(s, u"SignatureID"); }},
    {"put UserID", true, false, nullptr,
     [](Session& s, const std::u16string&) {
       return s.security->put_Parameter(Bstr(u"UserID").Get(), Bstr(u"USER9").Get());
     }},
    {"put ContactIndex", true, false, nullptr,
     [](Session& s, const std::u16string&) {
       return s.security->put_Parameter(Bstr(u"ContactIndex").Get(), Bstr(u"1").Get());
     }},
    {"get modulus 129", true, false, nullptr,
     [](Session& s, const std::u16string&) {
       Bstr value;
       return s.security->get_KeyAttribute(129, 8, value.Put());
     }},
    {"SignMessageDigest", true, true, nullptr,
     [](Session& s, const std::u16string&) {
       Bstr signature;
       return s.security->SignMessageDigest(129, Bstr(kDigest).Get(), signature.Put());
     }},
    {"DecryptSessionKey", true, true,
     [](Session& s, std::u16string& cryptogram) {
       // ZKA cards take PKCS #1 blocks; the others a session key right-aligned in zeros.
       const crypto::Bytes modulus = s.Modulus(134);
       const crypto::Bytes key = crypto::HexToBytes(std::u16string_view(kSessionKey), 16);
       // The block is as long as the modulus: 96 bytes give 80 zeros followed by the 16 key bytes.
       // The zeros in front also keep the number below the modulus, as RSA requires.
       crypto::Bytes block(modulus.size() - 16, 0x00);
       block.insert(block.end(), key.begin(), key.end());
       if (s.kind == sim::CardKind::ZKA)
         block = *crypto::Pkcs1Type2Pad(modulus.size(), key.data(), key.size());
       // Encrypted with the modulus of the card's own key 134, so the card can undo it with the
       // private half.
       cryptogram =
           crypto::BytesToHexW(crypto::RsaPublicOperation(modulus.size(), modulus.data(), block.data()));
     },
     [](Session& s, const std::u16string& cryptogram) {
       Bstr plain;
       return s.security->DecryptSessionKey(134, Bstr(cryptogram).Get(), plain.Put());
     }},
    {"ImportPublicKey", true, false, nullptr,
     [](Session& s, const std::u16string&) { return s.ImportBankKey(150); }},
    {"EncryptSessionKey", true, false,
     [](Session& s, std::u16string&) { ASSERT_EQ(s.ImportBankKey(150), S_OK); },
     [](Session& s, const std::u16string&) {
       Bstr cryptogram;
       return s.security->EncryptSessionKey(150, Bstr(kSessionKey).Get(), cryptogram.Put());
     }},
    {"VerifySignature", true, false,
     [](Session& s, std::u16string& signature) {
       // The imported modulus and the signature come from the same BankKey, so the card is given a
       // matching pair. A failing ASSERT leaves only this lambda.
       ASSERT_EQ(s.ImportBankKey(145), S_OK);
       const crypto::Bytes digest = crypto::HexToBytes(std::u16string_view(kDigest), 20);
       signature = crypto::BytesToHexW(*sim::Iso9796Signer::Sign(BankKey(s.kind), digest));
     },
     [](Session& s, const std::u16string& signature) {
       VARIANT_BOOL good = VARIANT_FALSE;
       return s.security->VerifySignature(145, Bstr(kDigest).Get(), Bstr(signature).Get(), &good);
     }},
    {"ActivateKey", true, false, [](Session& s, std::u16string&) { ASSERT_EQ(s.ImportBankKey(145), S_OK); },
     [](Session& s, const std::u16string&) { return s.security->ActivateKey(145); }},
    {"DeactivateKey", true, false, nullptr,
     [](Session& s, const std::u16string&) { return s.security->DeactivateKey(134); }},
    {"ChangePassphrase", true, false, nullptr,
     [](Session& s, const std::u16string&) { return s.security->ChangePassphrase(Bstr(kNewPin).Get()); }},
};

// The name becomes the suffix of the test name, where gtest accepts letters, digits and
// underscores.
struct Kind {
  const char* name;
  sim::CardKind kind;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Kind;
// otherwise failure messages print the raw bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}

class FaultInjectionTest : public testing::TestWithParam<Kind> {
protected:
  // COM has to be up before the first module object is made. The Sessions are locals of the test
  // body, so they are gone when TearDown ends COM again.
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    pristine = (registry.Path() / "pristine.json").string();
    working = (registry.Path() / "card.json").string();
    sim::NewCardOptions options;
    options.kind = GetParam().kind;
    options.pin = "123456";
    options.contacts = {
        sim::NewContact{"Bank", "280", "12030000", "USER1", "CUSTOMER1", 2, "hbci.example.de", "3000"}};
    // Written once per test; Sessions read it and work on a copy.
    sim::CreateCardImage(pristine, options);
  }
  void TearDown() override { CoUninitialize(); }

  TempRegistryRoot registry;
  std::string pristine;
  std::string working;
};

// A clean run of an operation shows how many commands it makes. Then each of these gets two fresh
// Sessions, one where the call fails and one where it answers 6F00, so an operation of 5 commands
// is run 10 more times.
TEST_P(FaultInjectionTest, EveryCommandOfEveryOperationFails) {
  unsigned faults = 0;
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    std::u16string argument;
    unsigned commands = 0;
    {
      // The inner block ends this Session before the faulted ones copy a fresh image over the same
      // working file.
      Session clean(GetParam().kind, pristine, working);
      if (operation.needsLogin) {
        ASSERT_EQ(clean.Login(), S_OK);
      }
      if (operation.prepare)
        operation.prepare(clean, argument);
      // Read after login and preparation, so the difference covers run alone: 12 here and 17
      // afterwards make 5 commands to fault.
      const unsigned before = clean.counting->Commands();
      const HostView result = Observe(operation.run(clean, argument));
      if (result.hr == E_NOTIMPL)
        continue; // not an operation of this card kind
      ASSERT_EQ(result.hr, S_OK) << Bstr(result.description).ToAnsi();
      commands = clean.counting->Commands() - before;
    }
    for (unsigned n = 1; n <= commands; ++n)
      for (const bool statusWord : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "command " << n << " of " << commands << (statusWord ? " answers 6F00" : " fails"));
        Session faulty(GetParam().kind, pristine, working);
        if (operation.needsLogin) {
          ASSERT_EQ(faulty.Login(), S_OK);
        }
        if (operation.prepare)
          operation.prepare(faulty, argument);
        // Set only now, after login and preparation, so that n counts from the operation's first
        // command.
        if (statusWord)
          faulty.simulated->AnswerCommand(n, 0x6F00);
        else
          faulty.simulated->FailCommand(n, E_FAIL, kTerminalFault);
        ++faults;
        const HostView result = Observe(operation.run(faulty, argument));
        // The write that puts the key's state back is the operation's last command, so n ==
        // commands picks exactly that one. With 7 commands on a GD card, a failure at 7 is let
        // off, while 1 to 6 have to surface.
        const bool ignoredWrite =
            operation.restoresKeyState && GetParam().kind == sim::CardKind::GD && n == commands;
        // A failed call has to come back as a failure with the terminal's own text. After a 6F00
        // answer or the ignored write the operation may still succeed, so there a failure is
        // merely required to carry some description.
        if (!statusWord && !ignoredWrite) {
          EXPECT_TRUE(FAILED(result.hr));
          EXPECT_EQ(result.description, kTerminalFault);
        } else if (FAILED(result.hr)) {
          EXPECT_FALSE(result.description.empty()) << std::hex << result.hr;
        }

        faulty.HandInTerminal();
        // A faulted PIN change may or may not have reached the card; a failed login drops the
        // terminal, so the host hands it in again before trying the other PIN.
        const HostView login = Observe(faulty.Login());
        HRESULT loginAgain = login.hr;
        // No other operation can leave the new PIN on the card, so elsewhere a login refused with
        // kPin stays a test failure.
        if (login.hr != S_OK && std::string(operation.name) == "ChangePassphrase") {
          faulty.HandInTerminal();
          loginAgain = faulty.Login(kNewPin);
        }
        EXPECT_EQ(loginAgain, S_OK) << std::hex << login.hr << " " << Bstr(login.description).ToAnsi();
        Bstr modulus;
        // Reading a key attribute shows that the object still works with the card after the login.
        EXPECT_EQ(faulty.security->get_KeyAttribute(129, 8, modulus.Put()), S_OK);
      }
  }
  // Goes into gtest's XML report, where a sudden drop in the number of faults can be noticed.
  RecordProperty("faults", static_cast<int>(faults));
  std::printf("%s: %u faults injected\n", GetParam().name, faults);
}

// The last argument turns a row into a readable suffix, as in
// CardKinds/FaultInjectionTest.EveryCommandOfEveryOperationFails/GD.
INSTANTIATE_TEST_SUITE_P(CardKinds, FaultInjectionTest,
                         testing::Values(Kind{"Orlanet", sim::CardKind::Orlanet},
                                         Kind{"GD", sim::CardKind::GD}, Kind{"ZKA", sim::CardKind::ZKA}),
                         [](const testing::TestParamInfo<Kind>& row) { return std::string(row.param.name); });

} // namespace
} // namespace zev::test
