// zevsec as a user runs it: the built binary on virtual cards, each test in its own registry root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <windows.h>

#include "ZevsecRun.h"
#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"
#include "tools/zevsec/DemoCrypto.h"

namespace zev::test {
namespace {

namespace fs = std::filesystem;
using tools::Bytes;

constexpr const char* kPin = "975318";
constexpr const char* kNewPin = "864207";
constexpr const char* kDigest = "0123456789ABCDEF0123456789ABCDEF01234567";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& haystack, const std::string& needle) {
  if (haystack.find(needle) != std::string::npos)
    return true;
  std::string wide; // UTF-16LE, as a BSTR would sit in a file
  for (char c : needle)
    wide += {c, '\0'};
  return haystack.find(wide) != std::string::npos;
}

class ZevsecCliTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/zevsec-cards-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cards_ = pattern;
    const ZevsecResult registered = RunZevsec({"register"});
    ASSERT_NE(registered.out.find("libzevsecurityicc.so"), std::string::npos) << registered.err;
    ASSERT_EQ(registered.out.find("libzevsim.so  -"), std::string::npos) << registered.out;
  }
  void TearDown() override { fs::remove_all(cards_); }

  // Card images live outside the registry root: a card keeps its PIN, as a real one does.
  std::string NewCard(sim::CardKind kind = sim::CardKind::GD) {
    sim::NewCardOptions options;
    options.kind = kind;
    options.pin = kPin;
    sim::NewContact contact;
    contact.bankName = "Testbank";
    contact.bankCode = "12030000";
    contact.userId = "TESTUSER";
    contact.customerId = "TESTCUST";
    contact.commAddress = "hbci.example.de";
    contact.addressSuffix = "3000";
    options.contacts = {contact};
    const std::string image = (cards_ / (std::string(sim::CardKindName(kind)) + ".json")).string();
    sim::CreateCardImage(image, options);
    return image;
  }

  ZevsecResult OnCard(const std::string& image, std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"--card", image, "--pin-stdin"});
    return RunZevsec(args, input);
  }

  TempRegistryRoot registry_;
  fs::path cards_;
};

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::string expectedOut;
  // A second run on the same card that shows the change stayed on it.
  std::vector<std::string> checkArgs;
  std::string checkInput;
  std::string checkOut;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class ZevsecCommandTest : public ZevsecCliTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ZevsecCommandTest, HappyPath) {
  const CommandCase& c = GetParam();
  const std::string image = NewCard();
  const ZevsecResult result = OnCard(image, c.args, c.input);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(c.expectedOut), std::string::npos) << result.out;
  if (c.checkArgs.empty())
    return;
  const ZevsecResult check = OnCard(image, c.checkArgs, c.checkInput);
  ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find(c.checkOut), std::string::npos) << check.out;
}

const std::string kPinLine = std::string(kPin) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, ZevsecCommandTest,
    ::testing::Values(CommandCase{"info", {"info"}, kPinLine, "GD"},
                      CommandCase{"contacts", {"contacts"}, kPinLine, "12030000"},
                      CommandCase{"contact_show", {"contact", "show"}, kPinLine, "TESTCUST"},
                      CommandCase{"contact_xml", {"contact", "xml"}, kPinLine, "<Type>GD</Type>"},
                      CommandCase{"contact_set",
                                  {"contact", "set", "UserID=NEWUSER", "customerid=NEWCUST"},
                                  kPinLine,
                                  "NEWCUST",
                                  {"contact", "show"},
                                  kPinLine,
                                  "NEWUSER"},
                      CommandCase{"contact_new",
                                  {"--contact", "2", "contact", "new", "BankCode=50010517", "UserID=SECOND"},
                                  kPinLine,
                                  "SECOND",
                                  {"contacts"},
                                  kPinLine,
                                  "50010517"},
                      CommandCase{"contact_erase",
                                  {"contact", "erase"},
                                  kPinLine,
                                  "Erased",
                                  {"contact", "show"},
                                  kPinLine,
                                  "Bank code"},
                      CommandCase{"keys", {"keys"}, kPinLine, "768"},
                      CommandCase{"sign", {"sign", kDigest}, kPinLine, "Signature"},
                      CommandCase{"change_pin",
                                  {"change-pin"},
                                  kPinLine + kNewPin + "\n" + kNewPin + "\n",
                                  "changed",
                                  {"info"},
                                  std::string(kNewPin) + "\n",
                                  "GD"},
                      CommandCase{"config_get", {"config", "get"}, "", "CardReaderClass2"}),
    [](const auto& row) { return std::string(row.param.name); });

// Bank keys on a GD card (the card keeps them between sessions): imported, a session key encrypted
// for the bank and one deciphered on the card, a bank signature verified and a forged one refused.
TEST_F(ZevsecCliTest, BankKeysSessionKeysAndSignatures) {
  using tools::DemoCrypto;
  const std::string image = NewCard();
  const auto bankSignature = tools::RsaKeyPair::Generate(768),
             bankEncipher = tools::RsaKeyPair::Generate(768);
  for (auto [id, key] : {std::pair{"145", &bankSignature}, std::pair{"150", &bankEncipher}}) {
    const ZevsecResult imported =
        OnCard(image, {"import-key", id, "--number", "2", "--version", "3", DemoCrypto::Hex(key->Modulus())},
               kPinLine);
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_NE(imported.out.find("present"), std::string::npos) << imported.out;
  }

  const Bytes sessionKey = DemoCrypto::RandomBytes(16);
  const ZevsecResult encrypted = OnCard(image, {"--json", "encrypt", DemoCrypto::Hex(sessionKey)}, kPinLine);
  ASSERT_EQ(encrypted.exitCode, 0) << encrypted.out;
  const auto cryptogram = nlohmann::json::parse(encrypted.out)["cryptogram"].get<std::string>();
  EXPECT_EQ(bankEncipher.PrivateOperation(DemoCrypto::FromHex(cryptogram)),
            DemoCrypto::ZeroPaddedBlock(sessionKey, 96));

  const ZevsecResult keys = OnCard(image, {"--json", "keys", "--modulus"}, kPinLine);
  ASSERT_EQ(keys.exitCode, 0) << keys.err;
  const auto table = nlohmann::json::parse(keys.out)["keys"];
  ASSERT_EQ(table.size(), 4u);
  ASSERT_EQ(table[1]["keyID"], 134);
  EXPECT_EQ(table[3]["number"], "2");
  Bytes cardModulus = DemoCrypto::FromHex(table[1]["modulus"].get<std::string>());
  while (!cardModulus.empty() && cardModulus.front() == 0)
    cardModulus.erase(cardModulus.begin());
  const Bytes toCard =
      DemoCrypto::PublicOperation(cardModulus, DemoCrypto::ZeroPaddedBlock(sessionKey, cardModulus.size()));
  const ZevsecResult decrypted = OnCard(image, {"--json", "decrypt", DemoCrypto::Hex(toCard)}, kPinLine);
  ASSERT_EQ(decrypted.exitCode, 0) << decrypted.out;
  const std::string plain = nlohmann::json::parse(decrypted.out)["sessionKey"].get<std::string>();
  EXPECT_EQ(plain, std::string(plain.size() - 32, '0') + DemoCrypto::Hex(sessionKey));

  const std::string signature =
      DemoCrypto::Hex(DemoCrypto::SignIso9796(bankSignature, DemoCrypto::FromHex(kDigest)));
  const ZevsecResult good = OnCard(image, {"verify", kDigest, signature}, kPinLine);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("good"), std::string::npos);
  const ZevsecResult forged =
      OnCard(image, {"verify", "1123456789ABCDEF0123456789ABCDEF01234567", signature}, kPinLine);
  EXPECT_EQ(forged.exitCode, 1);
  EXPECT_NE(forged.err.find("Signatur"), std::string::npos) << forged.err;
}

TEST_F(ZevsecCliTest, WrongPinShowsTheRemainingTriesAndABlockedCardSaysSo) {
  const std::string image = NewCard();
  const ZevsecResult wrong = OnCard(image, {"info"}, "111111\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("Anzahl noch möglicher PIN-Versuche, bevor die Chipkarte gesperrt wird:   2"),
            std::string::npos)
      << wrong.err;
  EXPECT_NE(wrong.err.find("HRESULT 0x800463C2"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("Hint:"), std::string::npos);

  OnCard(image, {"info"}, "111111\n");
  OnCard(image, {"info"}, "111111\n");
  // Blocked: even the right PIN is refused.
  const ZevsecResult blocked = OnCard(image, {"info"}, kPinLine);
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_NE(blocked.err.find("selbst gesperrt"), std::string::npos) << blocked.err;
  EXPECT_TRUE(blocked.err.find("0x800463C0") != std::string::npos ||
              blocked.err.find("0x80046983") != std::string::npos)
      << blocked.err;
}

TEST_F(ZevsecCliTest, NoReaderIsAFailureWithTheReason) {
  const std::map<std::string, std::string> noPcscd{
      {"PCSCLITE_CSOCK_NAME", (cards_ / "no-pcscd.socket").string()}};
  const ZevsecResult readers = RunZevsec({"readers"}, "", noPcscd);
  EXPECT_EQ(readers.exitCode, 1);
  EXPECT_NE(readers.err.find("HRESULT 0x8010001D"), std::string::npos) << readers.err;
  EXPECT_NE(readers.err.find("pcscd"), std::string::npos);

  const ZevsecResult unknown =
      RunZevsec({"--reader", "No Such Reader 00 00", "--pin-stdin", "info"}, kPinLine, noPcscd);
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("HRESULT 0x"), std::string::npos) << unknown.err;

  const ZevsecResult missingImage =
      RunZevsec({"--card", (cards_ / "none.json").string(), "--pin-stdin", "info"}, kPinLine);
  EXPECT_EQ(missingImage.exitCode, 1);
  EXPECT_NE(missingImage.err.find("Sorvent.ZEVSimTerminal.1"), std::string::npos) << missingImage.err;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << c.name;
}

class ZevsecUsageTest : public ZevsecCliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ZevsecUsageTest, ExitsWithTwo) {
  const ZevsecResult result = RunZevsec(GetParam().args, kPinLine);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, ZevsecUsageTest,
    ::testing::Values(UsageCase{"no_command", {}}, UsageCase{"unknown_option", {"--colour", "info"}},
                      UsageCase{"pin_as_argument", {"--pin", "975318", "info"}},
                      UsageCase{"sign_without_digest", {"sign"}},
                      UsageCase{"reader_and_card", {"--reader", "R", "--card", "c.json", "info"}},
                      UsageCase{"unknown_contact_field",
                                {"--card", "c.json", "contact", "set", "Colour=blue"}},
                      UsageCase{"unknown_setting", {"config", "set", "Colour", "blue"}},
                      UsageCase{"class2_not_a_flag", {"config", "set", "CardReaderClass2", "yes"}},
                      UsageCase{"secret_setting_as_argument",
                                {"config", "set", "GDIssuerWriteProtectionCode", "0123456789ABCDEF"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ZevsecCliTest, HelpOfEveryCommandExitsZero) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {"info", "--help"},
                                                                             {"contact", "set", "--help"},
                                                                             {"import-key", "--help"},
                                                                             {"config", "--help"}}) {
    const ZevsecResult result = RunZevsec(args);
    EXPECT_EQ(result.exitCode, 0) << args[0];
    EXPECT_FALSE(result.out.empty()) << args[0];
  }
  EXPECT_NE(RunZevsec({"--help"}).out.find("config set CardReaderClass2 1"), std::string::npos);
}

TEST_F(ZevsecCliTest, JsonOutputParses) {
  const std::string image = NewCard();
  const auto info = nlohmann::json::parse(OnCard(image, {"--json", "info"}, kPinLine).out);
  EXPECT_EQ(info["cardKind"], "GD");
  EXPECT_EQ(info["contactIndex"], "1");
  const auto contacts = nlohmann::json::parse(OnCard(image, {"--json", "contacts"}, kPinLine).out);
  EXPECT_EQ(contacts["contacts"][0]["bankCode"], "12030000");
  EXPECT_EQ(contacts["contacts"][0]["current"], true);
  const auto xml = nlohmann::json::parse(OnCard(image, {"--json", "contact", "xml"}, kPinLine).out);
  EXPECT_NE(xml["xml"].get<std::string>().find("<BankCode>12030000</BankCode>"), std::string::npos);

  const ZevsecResult wrong = OnCard(image, {"--json", "info"}, "111111\n");
  EXPECT_EQ(wrong.exitCode, 1);
  const auto error = nlohmann::json::parse(wrong.out)["error"];
  EXPECT_EQ(error["hresult"], "0x800463C2");
  EXPECT_EQ(error["source"], "Sorvent.ZEVSecurityICC.1");
  EXPECT_FALSE(error["description"].get<std::string>().empty());
}

// The PINs typed on standard input appear nowhere: not in the output, not in the registry root, not
// in the trace.
TEST_F(ZevsecCliTest, PinsFromStandardInputLeaveNoTrace) {
  const fs::path trace = registry_.Path() / "trace.log";
  ASSERT_EQ(RunZevsec({"config", "set", "TraceFile", trace.string()}).exitCode, 0);
  const std::string image = NewCard();
  std::vector<ZevsecResult> runs{
      OnCard(image, {"info"}, kPinLine),
      OnCard(image, {"--json", "contact", "xml"}, kPinLine),
      OnCard(image, {"info"}, "135790\n"),
      OnCard(image, {"--json", "info"}, "135790\n"),
      OnCard(image, {"change-pin"}, kPinLine + kNewPin + "\n" + kNewPin + "\n"),
      OnCard(image, {"change-pin"}, std::string(kNewPin) + "\n111222\n333444\n"),
      OnCard(image, {"sign", kDigest}, std::string(kNewPin) + "\n"),
  };
  EXPECT_EQ(runs[0].exitCode, 0);
  EXPECT_EQ(runs[4].exitCode, 0) << runs[4].err;
  EXPECT_EQ(runs[5].exitCode, 1); // the two new PINs differ
  EXPECT_EQ(runs[6].exitCode, 0);

  std::vector<std::string> texts;
  for (const auto& run : runs)
    texts.push_back(run.out + run.err);
  for (const auto& entry : fs::recursive_directory_iterator(registry_.Path()))
    if (entry.is_regular_file())
      texts.push_back(ReadAll(entry.path()));
  for (const char* pin : {kPin, kNewPin, "135790", "111222", "333444"})
    for (const auto& text : texts)
      EXPECT_FALSE(Contains(text, pin)) << "PIN " << pin << " found in: " << text;
}

// Root writes the path for every user and runs the library's code: a copy below /tmp, which
// everyone may write to, is refused.
TEST_F(ZevsecCliTest, RootRegistersOnlyLibrariesNoOtherUserCanReplace) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the rule of root";
  const fs::path built = fs::path(ZEVSEC_BINARY).parent_path().parent_path();
  fs::create_directories(cards_ / "bin");
  fs::create_directories(cards_ / "lib");
  fs::copy_file(ZEVSEC_BINARY, cards_ / "bin" / "zevsec");
  for (const char* library : {"libzevsecurityicc.so", "libzevbanking.so", "libzevsim.so"})
    fs::copy_file(built / "lib" / library, cards_ / "lib" / library);
  FILE* pipe = popen(((cards_ / "bin" / "zevsec").string() + " register 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("0x80070005"), std::string::npos) << output;
  EXPECT_EQ(output.find("registered"), std::string::npos) << output;
}

TEST_F(ZevsecCliTest, UnregisterLeavesTheModuleUnknownUntilRegisteredAgain) {
  const std::string image = NewCard();
  RunZevsec({"unregister"});
  const ZevsecResult gone = OnCard(image, {"info"}, kPinLine);
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("nicht registriert"), std::string::npos) << gone.err;
  EXPECT_NE(gone.err.find("zevsec register"), std::string::npos);
  RunZevsec({"register"});
  EXPECT_EQ(OnCard(image, {"info"}, kPinLine).exitCode, 0);
}

TEST_F(ZevsecCliTest, SettingsAreWrittenWhereTheComponentsReadThemAndSecretsStayHidden) {
  ASSERT_EQ(RunZevsec({"config", "set", "CardReaderClass2", "1"}).exitCode, 0);
  auto settings =
      nlohmann::json::parse(RunZevsec({"--json", "config", "get", "CardReaderClass2"}).out)["settings"];
  EXPECT_EQ(settings[0]["value"], "1");
  EXPECT_EQ(settings[0]["from"], "user");

  const std::string code = "0123456789ABCDEF";
  const ZevsecResult set =
      RunZevsec({"--pin-stdin", "config", "set", "GDIssuerWriteProtectionCode"}, code + "\n");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const ZevsecResult get = RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"});
  settings = nlohmann::json::parse(get.out)["settings"];
  EXPECT_EQ(settings[0]["from"], "machine");
  EXPECT_EQ(settings[0]["value"], "(set, hidden)");
  EXPECT_FALSE(Contains(set.out + set.err + get.out + get.err, code));

  // The code sits in a file of its own that neither others nor the group may change, never in a hive.
  const fs::path file = registry_.IssuerCodeFile();
  EXPECT_EQ(settings[0]["where"].get<std::string>().rfind(file.string(), 0), 0u) << settings[0]["where"];
  EXPECT_EQ(ReadAll(file), code + "\n");
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_IWGRP | S_IRWXO), 0u);
  for (const fs::path& hive : {registry_.UserHive(), registry_.MachineHive()})
    EXPECT_FALSE(Contains(ReadAll(hive), code)) << hive;

  // Shown as plain text too, the value stays hidden; an empty code removes the file.
  EXPECT_FALSE(Contains(RunZevsec({"config", "get"}).out, code));
  ASSERT_EQ(RunZevsec({"--pin-stdin", "config", "set", "GDIssuerWriteProtectionCode"}, "\n").exitCode, 0);
  EXPECT_FALSE(fs::exists(file));
  settings = nlohmann::json::parse(RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"}).out)["settings"];
  EXPECT_EQ(settings[0]["from"], "default");
}

// A code left in the machine hive from before is named as a setting to move, never used or shown;
// setting it again moves it into its file and out of the hive.
TEST_F(ZevsecCliTest, IssuerCodeLeftInTheMachineHiveIsReportedAndMovedBySettingIt) {
  const std::string code = "0011223344556677";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvent\\Kavio", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "GDIssuerWriteProtectionCode", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(code.c_str()), static_cast<DWORD>(code.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  const ZevsecResult get = RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"});
  auto settings = nlohmann::json::parse(get.out)["settings"];
  EXPECT_EQ(settings[0]["where"], "machine hive");
  EXPECT_NE(settings[0]["value"].get<std::string>().find("zevsec config set GDIssuerWriteProtectionCode --machine"),
            std::string::npos)
      << settings[0]["value"];
  EXPECT_FALSE(Contains(get.out + get.err, code));

  ASSERT_EQ(
      RunZevsec({"--pin-stdin", "config", "set", "GDIssuerWriteProtectionCode", "--machine"}, code + "\n").exitCode,
      0);
  EXPECT_FALSE(Contains(ReadAll(registry_.MachineHive()), code));
  EXPECT_EQ(ReadAll(registry_.IssuerCodeFile()), code + "\n");
  settings = nlohmann::json::parse(RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"}).out)["settings"];
  EXPECT_EQ(settings[0]["value"], "(set, hidden)");
}

TEST_F(ZevsecCliTest, KeypadWithoutTheClass2SettingFailsAsTheModuleSays) {
  const ZevsecResult result = RunZevsec({"--card", NewCard(), "--keypad", "info"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("HRESULT 0x80004001"), std::string::npos) << result.err;
}

TEST_F(ZevsecCliTest, DemoEndsWithOkForEveryCardKind) {
  const ZevsecResult demo = RunZevsec({"demo"});
  EXPECT_EQ(demo.exitCode, 0) << demo.out << demo.err;
  for (const char* line : {"orlanet   OK", "gd        OK", "zka       OK"})
    EXPECT_NE(demo.out.find(line), std::string::npos) << demo.out;
  EXPECT_EQ(demo.out.find("\033["), std::string::npos); // no colour when stdout is no terminal
}

} // namespace
} // namespace zev::test
