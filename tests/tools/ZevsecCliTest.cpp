// zevsec as a user runs it: the built binary on virtual cards, each test in its own registry root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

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

// The PIN written into the cards of NewCard and EmptyCard. The leak checks search output, hives
// and traces for exactly these digits, so a replacement must not turn up by chance in a bank code,
// a serial number or a digest the tests print.
constexpr const char* kPin = "975318";
// Must differ from kPin: the change-pin case opens the card afterwards with this value, which
// proves a change only if the old PIN would have failed.
constexpr const char* kNewPin = "864207";
// 40 hex digits, so 20 bytes, the length sign and verify accept. The refused-argument cases vary
// this shape, and the forged digest further down differs from it in the first digit alone.
constexpr const char* kDigest = "0123456789ABCDEF0123456789ABCDEF01234567";

// Returns the raw bytes of the file. A file that cannot be opened gives an empty string, not a
// failure: a before-and-after comparison holds for a hive that does not exist yet, but a check
// that a text is absent also passes, so assert existence separately where it matters.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks for the needle as plain bytes first and then in its two-byte form, because a value that
// passed through a BSTR would escape the plain search. For "97" the second search looks for the
// bytes 39 00 37 00.
bool Contains(const std::string& haystack, const std::string& needle) {
  if (haystack.find(needle) != std::string::npos)
    return true;
  std::string wide; // UTF-16LE, as a BSTR would sit in a file
  // Adding a zero byte after each character gives correct UTF-16LE for ASCII needles, which the
  // PINs and codes searched for here are. The braces append two characters, the zero included; a C
  // string would end at it.
  for (char c : needle)
    wide += {c, '\0'};
  return haystack.find(wide) != std::string::npos;
}

// Root registers only libraries no other user can replace, which excludes /tmp: copies of the
// build's libraries then live below the build folder.
fs::path RootOnlyCopies(const fs::path& cards) {
  // Two parent steps lead from the binary past its own folder to the build folder. The last part
  // is the unique name mkdtemp gave the cards folder, so tests running side by side do not share
  // copies, and TearDown can find the folder again from cards_ alone.
  return fs::path(ZEVSEC_BINARY).parent_path().parent_path() / "test-copies" / cards.filename();
}

// Every test gets a fresh registry root, a fresh folder for card images and a completed `zevsec
// register`. The root exists before SetUp runs, since it is a member, and goes away after
// TearDown, so each zevsec run of a test sees the same hives.
class ZevsecCliTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // six X characters in place.
    char pattern[] = "/tmp/zevsec-cards-XXXXXX";
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on with an empty
    // cards_ path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cards_ = pattern;
    // The registry root starts empty, so the libraries have to be registered again for each test.
    // Without this, any run that opens a card would fail as the unregister test shows.
    const ZevsecResult registered = RunZevsec({"register"});
    ASSERT_NE(registered.out.find("libzevsecurityicc.so"), std::string::npos) << registered.err;
    // The library's name alone proves little, as a row with a dash in place of a result contains
    // it too. That form is therefore ruled out, which matters because the --card runs need the
    // simulator.
    ASSERT_EQ(registered.out.find("libzevsim.so  -"), std::string::npos) << registered.out;
  }
  void TearDown() override {
    // remove_all accepts a path that does not exist, so the second call needs no test for whether
    // this test made root-only copies.
    fs::remove_all(cards_);
    fs::remove_all(RootOnlyCopies(cards_));
  }

  // Card images live outside the registry root: a card keeps its PIN, as a real one does.
  std::string NewCard(sim::CardKind kind = sim::CardKind::GD, int commService = 2) {
    // The card gets a single contact, in slot 1, which leaves slot 2 free for the cases that
    // create one with `--contact 2`. The field values double as expected output: 12030000,
    // TESTUSER, TESTCUST and the address are searched for by name in many tests.
    sim::NewCardOptions options;
    options.kind = kind;
    options.pin = kPin;
    sim::NewContact contact;
    contact.bankName = "Testbank";
    contact.bankCode = "12030000";
    contact.userId = "TESTUSER";
    contact.customerId = "TESTCUST";
    contact.commAddress = "hbci.example.de";
    contact.addressSuffix = kind == sim::CardKind::Orlanet ? "30" : "3000"; // Orlanet: two characters
    contact.commService = commService;
    options.contacts = {contact};
    // The file name depends on the kind alone, so a second NewCard of the same kind in one test
    // overwrites the first image and brings back a card with its initial state. Keep two cards of
    // one kind apart by giving one another name, as EmptyCard does.
    const std::string image = (cards_ / (std::string(sim::CardKindName(kind)) + ".json")).string();
    sim::CreateCardImage(image, options, sim::BuiltInCardKinds(), sim::ExistingImage::Replace);
    return image;
  }

  std::string EmptyCard(sim::CardKind kind) {
    // A card with a PIN but no contact. The "empty-" prefix lets it stand beside a NewCard of the
    // same kind in the same test.
    sim::NewCardOptions options;
    options.kind = kind;
    options.pin = kPin;
    const std::string image = (cards_ / ("empty-" + std::string(sim::CardKindName(kind)) + ".json")).string();
    sim::CreateCardImage(image, options, sim::BuiltInCardKinds(), sim::ExistingImage::Replace);
    return image;
  }

  ZevsecResult OnCard(const std::string& image, std::vector<std::string> args, const std::string& input) {
    // The card options go in front of the command: {"sign", D} becomes `--card IMAGE --pin-stdin
    // sign D`. The list is taken by value, so the insertion leaves the caller's arguments alone
    // and a case's args can be used for a second run.
    args.insert(args.begin(), {"--card", image, "--pin-stdin"});
    return RunZevsec(args, input);
  }

  // Constructing this member redirects the registry before SetUp registers anything. The tests
  // that call registry functions in their own process work on the same root as the zevsec runs.
  TempRegistryRoot registry_;
  fs::path cards_;
};

// One command line with a text its output must contain. An empty checkArgs means there is no
// second run. The second run has an input of its own because the PIN may have changed in between.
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

// GoogleTest finds this overload through the type's namespace and uses it to name the parameter in
// failure messages; otherwise it would print the struct as raw bytes.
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
  // Commands that only read have nothing to look up afterwards. For the others a new process opens
  // the image again, so the expected text can come from nowhere but the saved card.
  if (c.checkArgs.empty())
    return;
  const ZevsecResult check = OnCard(image, c.checkArgs, c.checkInput);
  ASSERT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find(c.checkOut), std::string::npos) << check.out;
}

// Standard input for one PIN question. Being a std::string, it can be extended with +, as
// change-pin needs: three lines, the old PIN, the new one and its repetition.
const std::string kPinLine = std::string(kPin) + "\n";

// Points to keep when editing: contact_set writes one field name in lower case, so it also shows
// that case does not matter. The change_pin check logs in with the new PIN. config_get has empty
// input although --pin-stdin is given, so it fails if the command starts to ask for a PIN. The
// names must consist of letters, digits and underscores, as GoogleTest requires.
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
                                  {"contact", "erase", "--yes"},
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
  // Two separate pairs, so that mixing up the bank's signature key and its encipherment key shows.
  // The test keeps the private halves, which let it play the bank: decrypt what the card side
  // encrypted, and sign a digest.
  const auto bankSignature = tools::RsaKeyPair::Generate(768),
             bankEncipher = tools::RsaKeyPair::Generate(768);
  // Key 145 takes the signature modulus and key 150 the encipherment modulus. The pairing has to
  // agree with the later steps, where bankEncipher decrypts the cryptogram and bankSignature
  // signs.
  for (auto [id, key] : {std::pair{"145", &bankSignature}, std::pair{"150", &bankEncipher}}) {
    // Each import is a process of its own, and so is each later use. The steps below succeed only
    // if the modulus was saved in the card image.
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
  // A 768-bit key gives blocks of 768 / 8 = 96 bytes. Undoing the encryption with the bank's
  // private key must give the 16-byte session key padded with zeros to 96 bytes; comparing the
  // whole block checks the padding as well as the key.
  EXPECT_EQ(bankEncipher.PrivateOperation(DemoCrypto::FromHex(cryptogram)),
            DemoCrypto::ZeroPaddedBlock(sessionKey, 96));

  const ZevsecResult keys = OnCard(image, {"--json", "keys", "--modulus"}, kPinLine);
  ASSERT_EQ(keys.exitCode, 0) << keys.err;
  const auto table = nlohmann::json::parse(keys.out)["keys"];
  // The rows are used by position below, so the count and the ID of row 1 are fatal checks: a
  // shifted table would otherwise hand another key's modulus to the encryption. Both imports used
  // number 2, so the last row shows it whichever of the two keys it is.
  ASSERT_EQ(table.size(), 4u);
  ASSERT_EQ(table[1]["keyID"], 134);
  EXPECT_EQ(table[3]["number"], 2);
  Bytes cardModulus = DemoCrypto::FromHex(table[1]["modulus"].get<std::string>());
  // Leading zero bytes are dropped because the block is padded to cardModulus.size(). A 96-byte
  // modulus shown with one zero in front would count as 97 bytes, and the cryptogram would no
  // longer have the key's length.
  while (!cardModulus.empty() && cardModulus.front() == 0)
    cardModulus.erase(cardModulus.begin());
  // The bank's part in the other direction: the raw public operation with the card's modulus on a
  // zero-padded block, so that only the card's private key can bring the session key back.
  const Bytes toCard =
      DemoCrypto::PublicOperation(cardModulus, DemoCrypto::ZeroPaddedBlock(sessionKey, cardModulus.size()));
  const ZevsecResult decrypted = OnCard(image, {"--json", "decrypt", DemoCrypto::Hex(toCard)}, kPinLine);
  ASSERT_EQ(decrypted.exitCode, 0) << decrypted.out;
  // The session key itself, not the deciphered block it sits in.
  EXPECT_EQ(nlohmann::json::parse(decrypted.out)["sessionKey"], DemoCrypto::Hex(sessionKey));

  // The signature is made over kDigest once and then checked twice, first against that digest and
  // then against another one.
  const std::string signature =
      DemoCrypto::Hex(DemoCrypto::SignIso9796(bankSignature, DemoCrypto::FromHex(kDigest)));
  const ZevsecResult good = OnCard(image, {"verify", kDigest, signature}, kPinLine);
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("good"), std::string::npos);
  // The digest differs from kDigest in its first digit only and keeps its length. It thus passes
  // the argument checks and is refused by the signature comparison itself, hence exit 1 and not 2.
  const ZevsecResult forged =
      OnCard(image, {"verify", "1123456789ABCDEF0123456789ABCDEF01234567", signature}, kPinLine);
  EXPECT_EQ(forged.exitCode, 1);
  EXPECT_NE(forged.err.find("signature does not match"), std::string::npos) << forged.err;
  // A mismatch is an ordinary answer, not an error raised by the module, so the message must not
  // carry an HRESULT.
  EXPECT_EQ(forged.err.find("HRESULT"), std::string::npos) << forged.err;
}

TEST_F(ZevsecCliTest, WrongPinShowsTheRemainingTriesAndABlockedCardSaysSo) {
  const std::string image = NewCard();
  // The card starts with three tries, and this run uses one. The image keeps the count, so the
  // attempts of the separate runs below add up.
  const ZevsecResult wrong = OnCard(image, {"info"}, "111111\n");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("Anzahl noch möglicher PIN-Versuche, bevor die Chipkarte gesperrt wird:   2"),
            std::string::npos)
      << wrong.err;
  // The low half of the HRESULT is the card's status word. 63C2 is the ISO 7816 form 63Cx for a
  // failed verification, with x = 2 tries left, the same figure as in the text checked above.
  EXPECT_NE(wrong.err.find("HRESULT 0x800463C2"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("Hint:"), std::string::npos);

  // These two runs use up the remaining tries, from 2 to 1 to 0. Their results are not checked, as
  // the refusal of the right PIN afterwards shows that both counted.
  OnCard(image, {"info"}, "111111\n");
  OnCard(image, {"info"}, "111111\n");
  // Blocked: even the right PIN is refused.
  const ZevsecResult blocked = OnCard(image, {"info"}, kPinLine);
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_NE(blocked.err.find("selbst gesperrt"), std::string::npos) << blocked.err;
  // Two answers are valid for a card without tries: 63C0, a failed verification with 0 left, and
  // 6983, the authentication method is blocked.
  EXPECT_TRUE(blocked.err.find("0x800463C0") != std::string::npos ||
              blocked.err.find("0x80046983") != std::string::npos)
      << blocked.err;
  EXPECT_NE(blocked.err.find("zevsim unblock"), std::string::npos) << blocked.err;
}

TEST_F(ZevsecCliTest, NoReaderIsAFailureWithTheReason) {
  // Points the PC/SC client library at a socket in the test's own folder where no daemon listens.
  // The result is then the same on a machine that runs pcscd as on one that does not.
  const std::map<std::string, std::string> noPcscd{
      {"PCSCLITE_CSOCK_NAME", (cards_ / "no-pcscd.socket").string()}};
  const ZevsecResult readers = RunZevsec({"readers"}, "", noPcscd);
  EXPECT_EQ(readers.exitCode, 1);
  // 0x8010001D is SCARD_E_NO_SERVICE. The text must also name pcscd, so that a user learns which
  // service to look for.
  EXPECT_NE(readers.err.find("HRESULT 0x8010001D"), std::string::npos) << readers.err;
  EXPECT_NE(readers.err.find("pcscd"), std::string::npos);

  // Which HRESULT appears is left open here. The point is that a named reader that cannot be
  // reached is a failure with a reason, exit 1, and not a usage error.
  const ZevsecResult unknown =
      RunZevsec({"--reader", "No Such Reader 00 00", "--pin-stdin", "info"}, kPinLine, noPcscd);
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("HRESULT 0x"), std::string::npos) << unknown.err;

  const ZevsecResult missingImage =
      RunZevsec({"--card", (cards_ / "none.json").string(), "--pin-stdin", "info"}, kPinLine);
  EXPECT_EQ(missingImage.exitCode, 1);
  // The source shown must be the simulated terminal, which is where opening the image fails, and
  // not the security module that passes the error on.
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
  // The PIN line is supplied although no case should get as far as reading it. Exit 2 can then not
  // be put down to empty input.
  const ZevsecResult result = RunZevsec(GetParam().args, kPinLine);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  // rfind with position 0 matches at the very start or not at all, so this is a test for a prefix.
  EXPECT_EQ(result.err.rfind("zevsec: usage error: ", 0), 0u) << result.err;
  // With --json the same error is one JSON object on standard output.
  std::vector<std::string> json{"--json"};
  // The same arguments with --json in front must be refused in the same way. For the case without
  // a command this leaves --json as the only argument.
  json.insert(json.end(), GetParam().args.begin(), GetParam().args.end());
  const ZevsecResult asJson = RunZevsec(json, kPinLine);
  EXPECT_EQ(asJson.exitCode, 2);
  EXPECT_EQ(nlohmann::json::parse(asJson.out)["error"]["usage"], true) << asJson.out;
}

// The image c.json does not exist. An unreadable image ends with exit 1, so exit 2 in these cases
// shows that the arguments are judged before any image is opened. The PIN and the write-protection
// code are refused as arguments even though their values are well formed.
INSTANTIATE_TEST_SUITE_P(
    Usage, ZevsecUsageTest,
    ::testing::Values(UsageCase{"no_command", {}}, UsageCase{"unknown_option", {"--colour", "info"}},
                      UsageCase{"pin_as_argument", {"--pin", "975318", "info"}},
                      UsageCase{"sign_without_digest", {"sign"}},
                      UsageCase{"reader_and_card", {"--reader", "R", "--card", "c.json", "info"}},
                      UsageCase{"unknown_contact_field",
                                {"--card", "c.json", "contact", "set", "Colour=blue"}},
                      UsageCase{"mistyped_subcommand", {"contact", "sho"}},
                      UsageCase{"unknown_setting", {"config", "set", "Colour", "blue"}},
                      UsageCase{"class2_not_a_flag", {"config", "set", "CardReaderClass2", "yes"}},
                      UsageCase{"secret_setting_as_argument",
                                {"config", "set", "GDIssuerWriteProtectionCode", "0123456789ABCDEF"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ZevsecCliTest, HelpOfEveryCommandExitsZero) {
  // The list holds help for the program, for one-word commands and for a command of two words.
  // None of the runs names a card, so help must work without one.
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
  // The comparisons depend on the JSON type: the number 1 does not equal the string "1", so a
  // field that turns into text fails here even if it looks the same when printed.
  EXPECT_EQ(info["cardKind"], "GD");
  // Counts and indices are JSON numbers.
  EXPECT_EQ(info["contactIndex"], 1);
  EXPECT_EQ(info["contactCapacity"], 5);
  // A new card has signed nothing. The link test relies on the same counter and expects 1 after a
  // single signature.
  EXPECT_EQ(info["signatureID"], 0);
  const auto contacts = nlohmann::json::parse(OnCard(image, {"--json", "contacts"}, kPinLine).out);
  EXPECT_EQ(contacts["contacts"][0]["slot"], 1);
  EXPECT_EQ(contacts["contacts"][0]["current"], true);
  // One name for a field in every command.
  const auto shown = nlohmann::json::parse(OnCard(image, {"--json", "contact", "show"}, kPinLine).out);
  // Compares the values of both commands under the same names, so renaming a field in one of them
  // fails here.
  for (const char* field :
       {"bankCode", "userID", "customerID", "communicationsService", "communicationsAddress"})
    EXPECT_EQ(contacts["contacts"][0][field], shown[field]) << field;
  EXPECT_EQ(shown["bankCode"], "12030000");
  EXPECT_EQ(shown["contactIndex"], 1);
  const auto xml = nlohmann::json::parse(OnCard(image, {"--json", "contact", "xml"}, kPinLine).out);
  EXPECT_NE(xml["xml"].get<std::string>().find("<BankCode>12030000</BankCode>"), std::string::npos);

  const ZevsecResult wrong = OnCard(image, {"--json", "info"}, "111111\n");
  EXPECT_EQ(wrong.exitCode, 1);
  // With --json the error object is on standard output, where a caller reads results. The tries
  // are a number there, so a script need not take them from the HRESULT, whose last digit is the
  // same 2.
  const auto error = nlohmann::json::parse(wrong.out)["error"];
  EXPECT_EQ(error["hresult"], "0x800463C2");
  EXPECT_EQ(error["pinTriesLeft"], 2);
  EXPECT_EQ(error["source"], "Sorvent.ZEVSecurityICC.1");
  EXPECT_FALSE(error["description"].get<std::string>().empty());
}

// The PINs typed on standard input appear nowhere: not in the output, not in the registry root, not
// in the trace.
TEST_F(ZevsecCliTest, PinsFromStandardInputLeaveNoTrace) {
  // The trace lies inside the registry root on purpose: the search below walks that folder and so
  // covers the trace together with the hives.
  const fs::path trace = registry_.Path() / "trace.log";
  ASSERT_EQ(RunZevsec({"config", "set", "TraceFile", trace.string()}).exitCode, 0);
  const std::string image = NewCard();
  // The order matters, and a braced list is evaluated from left to right. Runs 2 and 3 use two of
  // the three tries, so run 4 must bring the right PIN and must not come after another wrong one.
  // Run 4 changes the PIN, and the later runs log in with the new one. Run 6 succeeding also shows
  // that the refused change in run 5 left the PIN as it was.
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

  // Gathers everything that may not contain a PIN: both output streams of each run and each
  // regular file below the registry root. The card images are left out by lying in cards_, since a
  // virtual card has to store its PIN.
  std::vector<std::string> texts;
  for (const auto& run : runs)
    texts.push_back(run.out + run.err);
  for (const auto& entry : fs::recursive_directory_iterator(registry_.Path()))
    if (entry.is_regular_file())
      texts.push_back(ReadAll(entry.path()));
  // Covers the PINs that failed as well as those that worked: the old and the new one, the wrong
  // one, and the two that did not match each other.
  for (const char* pin : {kPin, kNewPin, "135790", "111222", "333444"})
    for (const auto& text : texts)
      EXPECT_FALSE(Contains(text, pin)) << "PIN " << pin << " found in: " << text;
}

// Root writes the path for every user and runs the library's code: a copy below /tmp, which
// everyone may write to, is refused.
TEST_F(ZevsecCliTest, RootRegistersOnlyLibrariesNoOtherUserCanReplace) {
  // Under another user the registration goes to that user's own hive and this rule does not apply,
  // so there is nothing to observe.
  if (geteuid() != 0)
    GTEST_SKIP() << "the rule of root";
  const fs::path built = fs::path(ZEVSEC_BINARY).parent_path().parent_path();
  // The copy repeats the build's layout, as zevsec registers the libraries it finds in ../lib
  // beside itself. With another layout the run could fail for lack of libraries and not because of
  // the folder.
  fs::create_directories(cards_ / "bin");
  fs::create_directories(cards_ / "lib");
  fs::copy_file(ZEVSEC_BINARY, cards_ / "bin" / "zevsec");
  for (const char* library :
       {"libzevcompat.so", "libkavio.so", "libzevsecurityicc.so", "libzevbanking.so", "libzevsim.so"})
    fs::copy_file(built / "lib" / library, cards_ / "lib" / library);
  // popen delivers standard output only, so the shell adds standard error to it; the refusal may
  // appear on either. The child inherits the environment and with it the temporary registry root.
  FILE* pipe = popen(((cards_ / "bin" / "zevsec").string() + " register 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe))
    output += buffer;
  const int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  // 0x80070005 is E_ACCESSDENIED. Together with the check below it shows that the run was refused
  // and reported no library as registered.
  EXPECT_NE(output.find("0x80070005"), std::string::npos) << output;
  EXPECT_EQ(output.find("registered"), std::string::npos) << output;
}

TEST_F(ZevsecCliTest, UnregisterLeavesTheModuleUnknownUntilRegisteredAgain) {
  const std::string image = NewCard();
  // Takes back what SetUp registered. The card image is not touched, so the same image must open
  // again once the module is registered.
  RunZevsec({"unregister"});
  const ZevsecResult gone = OnCard(image, {"info"}, kPinLine);
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("nicht registriert"), std::string::npos) << gone.err;
  EXPECT_NE(gone.err.find("zevsec register"), std::string::npos);
  RunZevsec({"register"});
  EXPECT_EQ(OnCard(image, {"info"}, kPinLine).exitCode, 0);
}

// Unregistering removes the type library and its interfaces too, and the keys left empty: the hive
// is as it was before the first registration.
TEST_F(ZevsecCliTest, UnregisterLeavesNoKeyOfTheRegistration) {
  // Registration writes to the machine hive for root and to the user hive for anyone else, so the
  // file to inspect depends on who runs the tests.
  const fs::path hive = geteuid() == 0 ? registry_.MachineHive() : registry_.UserHive();
  // Shows first that the registration did write its type library there. Without this, an empty
  // hive at the end would prove nothing.
  ASSERT_NE(ReadAll(hive).find("TypeLib"), std::string::npos);
  const ZevsecResult result = RunZevsec({"unregister"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // The hive must still be a file holding an empty JSON object. A deleted file reads as an empty
  // string, which is not valid JSON, and the parse would throw.
  EXPECT_EQ(nlohmann::json::parse(ReadAll(hive)), nlohmann::json::object()) << ReadAll(hive);
}

// A user who registered their own copy loads it instead of the machine's: register and info say so.
// Root's registration is the machine's; the user is nobody, with a copy of the build in a folder
// of theirs.
TEST_F(ZevsecCliTest, UserRegistrationShadowingTheMachinesIsNamed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "root registers for the machine and acts as another user";
  // 65534 is the customary ID of nobody on Linux. It is used both as the user and as the group
  // that takes over the files.
  constexpr unsigned kNobody = 65534;
  const fs::path copy = cards_ / "copy";
  fs::create_directories(copy / "bin");
  // Nobody registers from a complete copy, so that its module path differs from the machine's.
  // SetUp, running as root, has already registered the build's own libraries for the machine.
  fs::copy(fs::path(ZEVSEC_BINARY).parent_path().parent_path() / "lib", copy / "lib",
           fs::copy_options::recursive);
  fs::copy_file(ZEVSEC_BINARY, copy / "bin" / "zevsec");
  const std::string image = NewCard();
  // The image's lock, which making the image left, goes to its new owner with it.
  for (const fs::path& path : {registry_.Path(), cards_, fs::path(image), fs::path(image + ".lock")})
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  // The copied binary and not ZEVSEC_BINARY: the copy finds its own lib folder beside itself,
  // which makes the second registration a different one.
  const std::string zevsec = (copy / "bin" / "zevsec").string();

  const ZevsecResult registered = RunZevsecAs(zevsec, kNobody, {"register"});
  // Exit 77 is treated as the other user being unable to reach the folders. That depends on the
  // machine's permissions, so the test is skipped and not failed.
  if (registered.exitCode == 77)
    GTEST_SKIP() << "nobody cannot reach the temporary folders";
  EXPECT_EQ(registered.exitCode, 0) << registered.out << registered.err;
  // The path the message has to name is that of the build's library, which root registered in
  // SetUp, while the copy below the cards folder is the one that shadows it.
  const std::string machine =
      (fs::path(ZEVSEC_BINARY).parent_path().parent_path() / "lib" / "libzevsecurityicc.so").string();
  EXPECT_NE(registered.out.find("shadows the machine's (" + machine + ")"), std::string::npos)
      << registered.out;

  const ZevsecResult info = RunZevsecAs(zevsec, kNobody, {"--card", image, "--pin-stdin", "info"}, kPinLine);
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("Your registration of the security module (" + (copy / "lib").string()),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("`zevsec unregister` removes yours"), std::string::npos) << info.out;

  // With the user's entry gone the machine's registration applies again, and the notice must go
  // with it.
  ASSERT_EQ(RunZevsecAs(zevsec, kNobody, {"unregister"}).exitCode, 0);
  EXPECT_EQ(
      RunZevsecAs(zevsec, kNobody, {"--card", image, "--pin-stdin", "info"}, kPinLine).out.find("shadow"),
      std::string::npos);
}

TEST_F(ZevsecCliTest, SettingsAreWrittenWhereTheComponentsReadThemAndSecretsStayHidden) {
  ASSERT_EQ(RunZevsec({"config", "set", "CardReaderClass2", "1"}).exitCode, 0);
  auto settings =
      nlohmann::json::parse(RunZevsec({"--json", "config", "get", "CardReaderClass2"}).out)["settings"];
  EXPECT_EQ(settings[0]["value"], "1");
  EXPECT_EQ(settings[0]["from"], "user");

  const std::string code = "0123456789ABCDEF";
  // The code arrives as a line of standard input, just as a PIN does, since `config set` refuses
  // it as an argument.
  const ZevsecResult set =
      RunZevsec({"--pin-stdin", "config", "set", "GDIssuerWriteProtectionCode"}, code + "\n");
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const ZevsecResult get = RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"});
  settings = nlohmann::json::parse(get.out)["settings"];
  // No --machine was given, yet the code counts as a machine setting, unlike CardReaderClass2
  // above, which went to the user's hive.
  EXPECT_EQ(settings[0]["from"], "machine");
  EXPECT_EQ(settings[0]["value"], "(set, hidden)");
  EXPECT_FALSE(Contains(set.out + set.err + get.out + get.err, code));

  // The code sits in a file of its own that neither others nor the group may change, never in a hive.
  const fs::path file = registry_.IssuerCodeFile();
  // Tests for a prefix: the location must begin with the file's path, and further text may follow
  // it.
  EXPECT_EQ(settings[0]["where"].get<std::string>().rfind(file.string(), 0), 0u) << settings[0]["where"];
  EXPECT_EQ(ReadAll(file), code + "\n");
  struct stat info {};
  // lstat looks at the entry itself. With stat, a symbolic link would be followed and the mode of
  // its target checked instead.
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  // The mask is 0020 | 0007 = 0027. Mode 0640 & 0027 is 0 and passes; 0644 leaves 0004 and 0660
  // leaves 0020, and both fail.
  EXPECT_EQ(info.st_mode & (S_IWGRP | S_IRWXO), 0u);
  for (const fs::path& hive : {registry_.UserHive(), registry_.MachineHive()})
    EXPECT_FALSE(Contains(ReadAll(hive), code)) << hive;

  // Shown as plain text too, the value stays hidden; an empty code removes the file.
  EXPECT_FALSE(Contains(RunZevsec({"config", "get"}).out, code));
  // An empty line on standard input stands for an empty code, which is how the setting is cleared.
  // The source then falls back to "default".
  ASSERT_EQ(RunZevsec({"--pin-stdin", "config", "set", "GDIssuerWriteProtectionCode"}, "\n").exitCode, 0);
  EXPECT_FALSE(fs::exists(file));
  settings = nlohmann::json::parse(
      RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"}).out)["settings"];
  EXPECT_EQ(settings[0]["from"], "default");
}

// A code left in the machine hive from before is named as a setting to move, never used or shown;
// setting it again moves it into its file and out of the hive.
// Another process holding a hive's lock ends the wait with the lock's name, and changes nothing.
TEST_F(ZevsecCliTest, HeldHiveLockIsNamed) {
  // `register` writes to a hive that depends on the user, whereas `config set CardReaderClass2`
  // writes to the user hive for root too. Each case therefore names the hive whose lock it has to
  // meet.
  const fs::path registered = geteuid() == 0 ? registry_.MachineHive() : registry_.UserHive();
  const struct {
    const char* name;
    std::vector<std::string> args;
    fs::path hive;
  } cases[] = {
      {"config set", {"config", "set", "CardReaderClass2", "1"}, registry_.UserHive()},
      {"register", {"register"}, registered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lockPath = c.hive.string() + ".lock";
    // The lock is a file of its own beside the hive, created here if no run has made it yet.
    // O_CLOEXEC keeps the descriptor out of the zevsec process, so this process alone holds the
    // lock and one close releases it.
    const int holder = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Read while the lock is held, so the text cannot change between this and the run. A hive that
    // does not exist yet gives an empty string here and again afterwards.
    const std::string before = ReadAll(c.hive);
    const ZevsecResult result = RunZevsec(c.args);
    // Releases the lock before the next round. For an ordinary user both cases use the user hive,
    // and flock on a second open of the same lock file would wait for the first one without end.
    close(holder);
    EXPECT_EQ(result.exitCode, 1);
    // 0x80070020 is the HRESULT of ERROR_SHARING_VIOLATION, Win32 error 32. Either stream may
    // carry it, but the lock's path has to be in the error output.
    EXPECT_NE((result.out + result.err).find("0x80070020"), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.err.find(lockPath), std::string::npos) << result.err;
    EXPECT_EQ(ReadAll(c.hive), before);
  }
}

TEST_F(ZevsecCliTest, IssuerCodeLeftInTheMachineHiveIsReportedAndMovedBySettingIt) {
  const std::string code = "0011223344556677";
  HKEY key = nullptr;
  // Writes the value through the registry functions, since `config set` would put the code into
  // its own file and could not produce this state.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvent\\Kavio", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value counts the terminating zero: 16 characters make 17 bytes.
  ASSERT_EQ(RegSetValueExA(key, "GDIssuerWriteProtectionCode", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(code.c_str()), static_cast<DWORD>(code.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  const ZevsecResult get = RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"});
  auto settings = nlohmann::json::parse(get.out)["settings"];
  EXPECT_EQ(settings[0]["where"], "machine hive");
  // The value shown is an instruction in place of the code. It holds the exact command with
  // --machine, which the test then runs.
  EXPECT_NE(
      settings[0]["value"].get<std::string>().find("zevsec config set GDIssuerWriteProtectionCode --machine"),
      std::string::npos)
      << settings[0]["value"];
  EXPECT_FALSE(Contains(get.out + get.err, code));

  ASSERT_EQ(
      RunZevsec({"--pin-stdin", "config", "set", "GDIssuerWriteProtectionCode", "--machine"}, code + "\n")
          .exitCode,
      0);
  // Both halves of the move are checked: the code is gone from the hive and stands in its file.
  // Afterwards the setting looks like one that was set there from the start.
  EXPECT_FALSE(Contains(ReadAll(registry_.MachineHive()), code));
  EXPECT_EQ(ReadAll(registry_.IssuerCodeFile()), code + "\n");
  settings = nlohmann::json::parse(
      RunZevsec({"--json", "config", "get", "GDIssuerWriteProtectionCode"}).out)["settings"];
  EXPECT_EQ(settings[0]["value"], "(set, hidden)");
}

TEST_F(ZevsecCliTest, KeypadWithoutTheClass2SettingFailsAsTheModuleSays) {
  // The fresh registry has no CardReaderClass2 value, so the keypad is not available. 0x80004001
  // is E_NOTIMPL, and the message has to name the setting that enables it.
  const ZevsecResult result = RunZevsec({"--card", NewCard(), "--keypad", "info"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("HRESULT 0x80004001"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("CardReaderClass2"), std::string::npos) << result.err;
}

TEST_F(ZevsecCliTest, DemoEndsWithOkForEveryCardKind) {
  // The demo gets neither a card nor a PIN from the test, so it has to provide for all three kinds
  // itself.
  const ZevsecResult demo = RunZevsec({"demo"});
  EXPECT_EQ(demo.exitCode, 0) << demo.out << demo.err;
  for (const char* line : {"orlanet   OK", "gd        OK", "zka       OK"})
    EXPECT_NE(demo.out.find(line), std::string::npos) << demo.out;
  EXPECT_EQ(demo.out.find("\033["), std::string::npos);               // no colour when stdout is no terminal
  EXPECT_EQ(demo.out.find("state 8"), std::string::npos) << demo.out; // states by name, as `keys` shows them
  EXPECT_NE(demo.out.find("145: state present"), std::string::npos) << demo.out;
}

} // namespace
} // namespace zev::test

namespace zev::test {
namespace {

struct RefusedCase {
  const char* name;
  std::vector<std::string> args; // after --card IMAGE --trace FILE
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class ZevsecRefusedArgumentTest : public ZevsecCliTest, public ::testing::WithParamInterface<RefusedCase> {};

// Refused with exit 2 before any PIN is read (standard input is empty) and before the card sees a
// command (the trace stays empty and the image unchanged).
TEST_P(ZevsecRefusedArgumentTest, ExitsWithTwoBeforeThePinAndTheCard) {
  // NewCard makes a GD card here, and some cases depend on that: it keeps its bank keys, so
  // --bank-key is refused, and its fields have the limits the contact cases exceed.
  const std::string image = NewCard();
  const std::string before = ReadAll(image);
  const fs::path trace = cards_ / "trace.log";
  std::vector<std::string> args{"--card", image, "--trace", trace.string(), "--pin-stdin"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ZevsecResult result = RunZevsec(args);
  EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
  EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
  // Both states are accepted, no trace file at all or an empty one. The file's text is printed
  // only when the check fails.
  EXPECT_TRUE(!fs::exists(trace) || fs::file_size(trace) == 0) << ReadAll(trace);
  EXPECT_EQ(ReadAll(image), before);
}

// Each case breaks one rule and keeps the others, so the reason for the refusal is certain. The
// digest with a G still has 40 characters; the long session key is valid hex but has 17 bytes
// where 16 are expected; "ABC" is hex with half a byte too many. Most bad contact fields follow a
// valid CustomerID=NEW: the unchanged image then shows that the good field was not written before
// the bad one was found.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ZevsecRefusedArgumentTest,
    ::testing::Values(
        RefusedCase{"digest_not_hex", {"sign", "0123456789ABCDEF0123456789ABCDEF0123456G"}},
        RefusedCase{"digest_short", {"sign", "0123456789ABCDEF"}},
        RefusedCase{"signature_not_hex", {"verify", kDigest, "XYZ"}},
        RefusedCase{"signature_odd", {"verify", kDigest, "ABC"}},
        RefusedCase{"bank_key_not_hex", {"verify", kDigest, "AB", "--bank-key", "ZZ"}},
        RefusedCase{"session_key_not_hex", {"encrypt", "GG112233445566778899AABBCCDDEEFF"}},
        RefusedCase{"session_key_long", {"encrypt", "00112233445566778899AABBCCDDEEFF00"}},
        RefusedCase{"cryptogram_not_hex", {"decrypt", "ZZ"}},
        RefusedCase{"modulus_not_hex", {"import-key", "145", "--number", "1", "--version", "1", "ZZZZ"}},
        RefusedCase{"key_number_negative", {"import-key", "145", "--number", "-1", "--version", "1", "AABB"}},
        RefusedCase{"key_version_1000", {"import-key", "150", "--number", "1", "--version", "1000", "AABB"}},
        RefusedCase{"key_id_not_a_bank_key",
                    {"import-key", "129", "--number", "1", "--version", "1", "AABB"}},
        RefusedCase{"contact_zero", {"--contact", "0", "info"}},
        RefusedCase{"contact_not_a_number", {"--contact", "one", "info"}},
        RefusedCase{"unknown_command", {"bogus"}},
        RefusedCase{"erase_without_terminal_or_yes", {"contact", "erase"}},
        RefusedCase{"bank_key_on_a_card_that_keeps_its_keys",
                    {"verify", kDigest, "AB", "--bank-key", "AABB"}},
        RefusedCase{"control_character_in_a_field",
                    {"contact", "set", "CustomerID=NEW", "UserID=a\x1b]2;x\x07"}},
        RefusedCase{"field_longer_than_the_card_stores",
                    {"contact", "set", "CustomerID=NEW", "CountryCode=2800"}},
        RefusedCase{"character_the_card_cannot_store",
                    {"contact", "set", "CustomerID=NEW", "UserID=\u0141ukasz"}},
        RefusedCase{"port_beyond_65535",
                    {"contact", "set", "CommunicationsService=2", "CommunicationsAddressSuffix=70000"}},
        RefusedCase{"control_character_in_a_new_contact", {"contact", "new", "BankCode=\x1b[2J"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ZevsecCliTest, UnknownCommandIsNamed) {
  const ZevsecResult result = RunZevsec({"bogus"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("unknown command 'bogus'"), std::string::npos) << result.err;
  // The wrong part is the second word, yet the message must quote and suggest the whole command.
  // The last check has two letters swapped, so suggestions cannot rest on a common beginning
  // alone.
  const ZevsecResult mistyped = RunZevsec({"contact", "sho"});
  EXPECT_EQ(mistyped.exitCode, 2);
  EXPECT_NE(mistyped.err.find("unknown command 'contact sho'; did you mean 'contact show'?"),
            std::string::npos)
      << mistyped.err;
  EXPECT_NE(RunZevsec({"sing"}).err.find("did you mean 'sign'?"), std::string::npos);
}

TEST_F(ZevsecCliTest, VersionAndTheSettingsTableFitATerminal) {
  const ZevsecResult version = RunZevsec({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("zevsec ", 0), 0u) << version.out;
  // With --json even the version and the help are one JSON object.
  EXPECT_FALSE(
      nlohmann::json::parse(RunZevsec({"--json", "--version"}).out)["version"].get<std::string>().empty());
  EXPECT_NE(
      nlohmann::json::parse(RunZevsec({"--json", "sign", "--help"}).out)["help"].get<std::string>().find(
          "DIGEST"),
      std::string::npos);
  const ZevsecResult settings = RunZevsec({"config", "get"});
  ASSERT_EQ(settings.exitCode, 0) << settings.err;
  std::istringstream lines(settings.out);
  // size() counts bytes, so a character outside ASCII weighs more than the one column it takes.
  // The limit is thus on the strict side for such lines.
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << line;
}

struct RangeCase {
  sim::CardKind kind;
  const char* slots;
};

TEST_F(ZevsecCliTest, ContactBeyondTheCardsSlotsNamesTheOptionAndTheRange) {
  for (const RangeCase& c :
       {RangeCase{sim::CardKind::Orlanet, "1 to 5"}, RangeCase{sim::CardKind::GD, "1 to 5"},
        RangeCase{sim::CardKind::ZKA, "1 to 9"}}) {
    // Slot 30 lies beyond every range in the list. The valid range depends on the kind of card, 9
    // slots for ZKA and 5 for the others, so this usage error can be given only once the card is
    // known.
    const ZevsecResult result = OnCard(NewCard(c.kind), {"--contact", "30", "info"}, kPinLine);
    EXPECT_EQ(result.exitCode, 2) << sim::CardKindName(c.kind) << result.err;
    EXPECT_NE(result.err.find("--contact"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.slots), std::string::npos) << result.err;
  }
}

TEST_F(ZevsecCliTest, AnEmptyNewPinIsAUsageErrorAndChangesNothing) {
  const std::string image = NewCard();
  // The input is the right old PIN followed by two empty lines. The two new PINs agree, so the
  // refusal must come from their being empty and not from a mismatch.
  const ZevsecResult result = OnCard(image, {"change-pin"}, kPinLine + "\n\n");
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_NE(result.err.find("new PIN is empty"), std::string::npos) << result.err;
  // The old PIN still opens the card, which shows that the change was not carried out.
  EXPECT_EQ(OnCard(image, {"info"}, kPinLine).exitCode, 0);
}

// A command that writes a contact, and the value the card is expected to hold afterwards. That
// value may differ from the one typed, and then `note` is a part of the explanation the output has
// to give.
struct ReadBackCase {
  const char* name;
  sim::CardKind kind;
  int commService;
  std::vector<std::string> args;
  const char* field; // JSON name of the field as the card stored it
  const char* stored;
  const char* note; // expected in the notes; "" for none
};

void PrintTo(const ReadBackCase& c, std::ostream* os) {
  *os << c.name;
}

class ZevsecReadBackTest : public ZevsecCliTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ZevsecReadBackTest, ShowsWhatTheCardStored) {
  const ReadBackCase& c = GetParam();
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ZevsecResult result = OnCard(NewCard(c.kind, c.commService), args, kPinLine);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const auto shown = nlohmann::json::parse(result.out);
  EXPECT_EQ(shown[c.field], c.stored) << result.out;
  // With no note expected the key itself must be absent; an empty list would fail as well. A card
  // that stores a value as typed thus adds nothing to the output.
  if (*c.note == '\0') {
    EXPECT_FALSE(shown.contains("notes")) << result.out;
    return;
  }
  ASSERT_TRUE(shown.contains("notes")) << result.out;
  // dump turns the notes into one text, so the search does not depend on how many there are or how
  // they are arranged.
  EXPECT_NE(shown["notes"].dump().find(c.note), std::string::npos) << result.out;
}

// The zka_bank_user_id case types OTHER and expects TESTUSER, the user ID NewCard wrote. The two
// character cases use different letters on purpose: the euro sign is 0x80 in Windows-1252 and does
// not exist in Latin-1, while the u with diaeresis is 0xFC in both.
INSTANTIATE_TEST_SUITE_P(
    ReadBack, ZevsecReadBackTest,
    ::testing::Values(ReadBackCase{"gd_as_typed",
                                   sim::CardKind::GD,
                                   2,
                                   {"contact", "set", "UserID=NEWUSER"},
                                   "userID",
                                   "NEWUSER",
                                   ""},
                      ReadBackCase{"zka_bank_user_id_follows_user_id",
                                   sim::CardKind::ZKA,
                                   2,
                                   {"contact", "set", "BankUserID=OTHER"},
                                   "bankUserID",
                                   "TESTUSER",
                                   "a ZKA card keeps BankUserID equal to UserID"},
                      ReadBackCase{"orlanet_service_1_is_no_default",
                                   sim::CardKind::Orlanet,
                                   2,
                                   {"contact", "set", "CommunicationsService=1"},
                                   "communicationsService",
                                   "1",
                                   "--contact 1"},
                      // Windows-1252 beyond Latin-1, and Latin-1 itself, as the kinds store them.
                      ReadBackCase{"zka_windows_1252",
                                   sim::CardKind::ZKA,
                                   2,
                                   {"contact", "set", "UserID=\u20acuro"},
                                   "userID",
                                   "\u20acuro",
                                   ""},
                      ReadBackCase{"gd_latin_1",
                                   sim::CardKind::GD,
                                   2,
                                   {"contact", "set", "UserID=M\u00fcller"},
                                   "userID",
                                   "M\u00fcller",
                                   ""},
                      ReadBackCase{"new_contact_read_back",
                                   sim::CardKind::GD,
                                   2,
                                   {"--contact", "2", "contact", "new", "BankCode=50010517"},
                                   "bankCode",
                                   "50010517",
                                   ""}),
    [](const auto& row) { return std::string(row.param.name); });

// An Orlanet card whose only contact has service 1 has no default contact; the hint leads to
// --contact, which works.
TEST_F(ZevsecCliTest, OrlanetWithoutADefaultContactPointsAtTheContactOption) {
  // The argument 1 is the communications service of the card's only contact, where NewCard would
  // otherwise write 2. That alone is what leaves the card without a default.
  const std::string image = NewCard(sim::CardKind::Orlanet, 1);
  const ZevsecResult dead = OnCard(image, {"info"}, kPinLine);
  EXPECT_EQ(dead.exitCode, 1);
  EXPECT_NE(dead.err.find("--contact N"), std::string::npos) << dead.err;
  EXPECT_EQ(OnCard(image, {"--contact", "1", "info"}, kPinLine).exitCode, 0);
}

TEST_F(ZevsecCliTest, OutputOfContactsKindsAndTheirExtraFields) {
  for (sim::CardKind kind : {sim::CardKind::Orlanet, sim::CardKind::GD, sim::CardKind::ZKA}) {
    // Orlanet cards without a contact open only with a slot.
    const ZevsecResult info = OnCard(EmptyCard(kind), {"--json", "--contact", "1", "info"}, kPinLine);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["cardKind"], kind == sim::CardKind::Orlanet ? "Orlanet"
                                                           : kind == sim::CardKind::GD    ? "GD"
                                                                                          : "ZKA");
  }
  const std::string zka = NewCard(sim::CardKind::ZKA);
  const auto shown = nlohmann::json::parse(OnCard(zka, {"--json", "contact", "show"}, kPinLine).out);
  EXPECT_EQ(shown["bankName"], "Testbank");
  EXPECT_EQ(shown["keyTransmitStatus"], "01");
  const std::string xml = OnCard(zka, {"contact", "xml"}, kPinLine).out;
  ASSERT_GE(xml.size(), 2u);
  // "</Contact>" has 10 characters and the line break is one more, which makes 11. A second line
  // break would move the window, and the comparison would begin with "/Contact>" and fail.
  EXPECT_EQ(xml.substr(xml.size() - 11), "</Contact>\n") << "one line break at the end";
}

// ZKA cards keep bank keys for one session: --bank-key gives them in the same run.
TEST_F(ZevsecCliTest, ZkaBankKeysGoWithTheCommandThatUsesThem) {
  using tools::DemoCrypto;
  const std::string image = NewCard(sim::CardKind::ZKA);
  const auto bank = tools::RsaKeyPair::Generate(1024);
  const std::string modulus = DemoCrypto::Hex(bank.Modulus());

  // The import succeeds, but its key ends with the run. The message has to say so, because on a GD
  // card the same command has a lasting effect.
  const ZevsecResult imported =
      OnCard(image, {"import-key", "145", "--number", "1", "--version", "1", modulus}, kPinLine);
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_NE(imported.out.find("only for this run"), std::string::npos) << imported.out;

  // A bad signature points at the key this run was given, not at an import.
  const std::string forged(modulus.size(), '1');
  const ZevsecResult bad = OnCard(image, {"verify", kDigest, forged, "--bank-key", modulus}, kPinLine);
  EXPECT_EQ(bad.exitCode, 1) << bad.out;
  EXPECT_NE(bad.err.find("modulus given with --bank-key"), std::string::npos) << bad.err;

  // No run has given this card an encipherment key, so the message must name key 150 and point to
  // --bank-key, the option that works for a ZKA card.
  const ZevsecResult missing = OnCard(image, {"encrypt", "00112233445566778899AABBCCDDEEFF"}, kPinLine);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("encipherment key (150)"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("--bank-key"), std::string::npos) << missing.err;

  const ZevsecResult encrypted = OnCard(
      image, {"--json", "encrypt", "00112233445566778899AABBCCDDEEFF", "--bank-key", modulus}, kPinLine);
  ASSERT_EQ(encrypted.exitCode, 0) << encrypted.out << encrypted.err;
  EXPECT_FALSE(nlohmann::json::parse(encrypted.out)["cryptogram"].get<std::string>().empty());

  // A GD card keeps its bank keys, so the option is refused there.
  const ZevsecResult gd =
      OnCard(NewCard(), {"encrypt", "00112233445566778899AABBCCDDEEFF", "--bank-key", modulus}, kPinLine);
  EXPECT_EQ(gd.exitCode, 2) << gd.err;
  EXPECT_NE(gd.err.find("import-key"), std::string::npos) << gd.err;
}

TEST_F(ZevsecCliTest, TraceOptionRecordsTheCardTrafficWithoutThePin) {
  const fs::path trace = cards_ / "apdu.log";
  const ZevsecResult result = OnCard(NewCard(), {"--trace", trace.string(), "info"}, kPinLine);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string text = ReadAll(trace);
  // 00A4 is the start of an ISO 7816 SELECT command. Finding it shows that the trace recorded real
  // traffic, without which the absence of the PIN would mean little.
  EXPECT_NE(text.find("> 00A4"), std::string::npos) << text;
  EXPECT_NE(text.find("*"), std::string::npos) << "VERIFY's data as asterisks: " << text;
  EXPECT_FALSE(Contains(text, kPin));
}

// The simulated terminal holds the image like a reader holds its card; a second run waits --wait
// seconds for it and then names the holder.
TEST_F(ZevsecCliTest, ImageHeldByAnotherProgramIsInUse) {
  const std::string image = NewCard();
  // Opens the image in the test's own process and keeps it held until `holder` is reset, as
  // another program using the card would.
  auto holder = sim::OpenCardImage(image);
  const ZevsecResult result = OnCard(image, {"--wait", "0", "info"}, kPinLine);
  EXPECT_EQ(result.exitCode, 1);
  // 0x8010000B is SCARD_E_SHARING_VIOLATION, the code PC/SC gives for a reader in use. With --wait
  // 0 the run reports it without waiting.
  EXPECT_NE(result.err.find("0x8010000B"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("anderen Programm benutzt"), std::string::npos) << result.err;
  // The holder is this test program, so its short name and process ID are what the message must
  // contain.
  EXPECT_NE(result.err.find(std::string(program_invocation_short_name) + " (process " +
                            std::to_string(::getpid()) + ")"),
            std::string::npos)
      << result.err;

  // RunZevsec blocks this thread, so another one has to let go of the image meanwhile. The lambda
  // uses `holder` by reference, and the thread is joined before that variable goes out of scope.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();
  });
  // 20 seconds is an upper limit. The image is free after about 300 milliseconds, and the run
  // should go on then.
  const ZevsecResult waited = OnCard(image, {"--wait", "20", "info"}, kPinLine);
  release.join();
  EXPECT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_EQ(OnCard(image, {"--wait", "1.5", "info"}, kPinLine).exitCode, 2) << "whole seconds";
}

TEST_F(ZevsecCliTest, SavingGoesThroughALinkKeepsTheModeAndRefusesAReadOnlyImage) {
  const std::string target = NewCard();
  // Mode 0640 set on purpose, so that a save which creates a new file with default permissions is
  // noticed.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path link = cards_ / "link.json";
  fs::create_symlink(target, link);
  // Signing raises the card's counter and therefore has to save the image; `info` would leave
  // nothing to write. The path given is the link.
  ASSERT_EQ(OnCard(link.string(), {"sign", kDigest}, kPinLine).exitCode, 0);
  // A save that renames a new file over the given path would replace the link with a regular file
  // and leave the target with its old counter. This check and the counter below rule out both.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto info = nlohmann::json::parse(OnCard(target, {"--json", "info"}, kPinLine).out);
  EXPECT_EQ(info["signatureID"], 1) << "the target has the new counter";

  fs::permissions(target, fs::perms::owner_read);
  const std::string before = ReadAll(target);
  // Root may write to a file of mode 0400, so when the tests run as root the refusal has to come
  // from looking at the mode and not from a failed write.
  const ZevsecResult readOnly = OnCard(target, {"sign", kDigest}, kPinLine);
  EXPECT_EQ(readOnly.exitCode, 1);
  EXPECT_NE(readOnly.err.find("read-only"), std::string::npos) << readOnly.err;
  EXPECT_EQ(ReadAll(target), before);
  EXPECT_EQ(OnCard(target, {"info"}, kPinLine).exitCode, 0) << "reading still works";
}

// `prepare` damages the setup in one way and returns the command line that should notice it.
// `expected` is a part of the message, which has to name the broken piece or the way out.
struct BrokenSetupCase {
  const char* name;
  std::function<std::vector<std::string>(const fs::path& cards, TempRegistryRoot& registry)> prepare;
  const char* expected;
};

void PrintTo(const BrokenSetupCase& c, std::ostream* os) {
  *os << c.name;
}

class ZevsecBrokenSetupTest : public ZevsecCliTest, public ::testing::WithParamInterface<BrokenSetupCase> {};

TEST_P(ZevsecBrokenSetupTest, NamesWhatIsWrong) {
  // Called in the test body and not in SetUp, because SetUp needs a working setup to register the
  // libraries. The damage therefore comes after a good registration.
  const std::vector<std::string> args = GetParam().prepare(cards_, registry_);
  const ZevsecResult result = RunZevsec(args, kPinLine);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_NE(result.err.find(GetParam().expected), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Setup, ZevsecBrokenSetupTest,
    ::testing::Values(BrokenSetupCase{"damaged_user_hive",
                                      [](const fs::path&, TempRegistryRoot& registry) {
                                        // The temporary stream is destroyed at the end of the
                                        // statement, which writes and closes the file before
                                        // zevsec is started.
                                        std::ofstream(registry.UserHive()) << "{broken";
                                        return std::vector<std::string>{"config", "get"};
                                      },
                                      "user.json"},
                      BrokenSetupCase{"json_that_is_no_hive",
                                      [](const fs::path&, TempRegistryRoot& registry) {
                                        // Valid JSON this time, so the parser has no complaint and
                                        // the content itself has to be recognised as something
                                        // other than a hive.
                                        std::ofstream(registry.MachineHive()) << R"({"settings": []})";
                                        return std::vector<std::string>{"config", "set", "CardReader", "x"};
                                      },
                                      "machine.json is not a hive"},
                      BrokenSetupCase{"folder_as_image",
                                      [](const fs::path& cards, TempRegistryRoot&) {
                                        fs::create_directory(cards / "folder.json");
                                        return std::vector<std::string>{"--card",
                                                                        (cards / "folder.json").string(),
                                                                        "--pin-stdin", "info"};
                                      },
                                      "is a folder"},
                      BrokenSetupCase{"missing_image",
                                      [](const fs::path& cards, TempRegistryRoot&) {
                                        return std::vector<std::string>{
                                            "--card", (cards / "none.json").string(), "--pin-stdin", "info"};
                                      },
                                      "`zevsim new --kind orlanet|gd|zka IMAGE` makes a card image"},
                      BrokenSetupCase{"registered_library_deleted",
                                      [](const fs::path& cards, TempRegistryRoot&) {
                                        // zevsec registers the libraries in ../lib beside itself: a copy of
                                        // both, then the module removed.
                                        const fs::path build =
                                            fs::path(ZEVSEC_BINARY).parent_path().parent_path();
                                        // `register` run by root refuses libraries below /tmp, so
                                        // root needs the copies under the build folder. Other
                                        // users can register straight from the cards folder.
                                        const fs::path base = geteuid() == 0 ? RootOnlyCopies(cards) : cards;
                                        fs::create_directories(base / "bin");
                                        fs::copy(build / "lib", base / "lib", fs::copy_options::recursive);
                                        fs::copy_file(ZEVSEC_BINARY, base / "bin" / "zevsec");
                                        const std::string copy = (base / "bin" / "zevsec").string();
                                        // Registering from the copy makes it the registered module
                                        // in place of the build's. The quotes keep a path with
                                        // spaces in one piece for the shell.
                                        EXPECT_EQ(std::system(("'" + copy + "' register >/dev/null").c_str()),
                                                  0);
                                        // Removed only after the registration, which leaves an
                                        // entry whose library is gone. Removing it earlier would
                                        // test a failed registration instead.
                                        fs::remove(base / "lib" / "libzevsecurityicc.so");
                                        // The image does not exist either, but the expected text
                                        // is about the registration, so the module has to be
                                        // reported before the image is looked for.
                                        return std::vector<std::string>{
                                            "--card", (cards / "none.json").string(), "--pin-stdin", "info"};
                                      },
                                      "Run `zevsec unregister` to remove that registration"}),
    [](const auto& row) { return std::string(row.param.name); });

// The simulated reader's keypad is the controlling terminal, marked as the reader's.
TEST_F(ZevsecCliTest, KeypadOfTheSimulatedTerminalTakesThePinOnTheTerminal) {
  ASSERT_EQ(RunZevsec({"config", "set", "CardReaderClass2", "1"}).exitCode, 0);
  const std::string image = NewCard();
  // Each pair is a prompt to wait for and the text to type then. The prompt names the simulated
  // reader's keypad, which tells it apart from zevsec's own "PIN: " used below.
  const ZevsecResult typed = RunZevsecOnTerminal({"--card", image, "--keypad", "info"},
                                                 {{"[Tastatur des simulierten Lesers] PIN: ", kPin}});
  EXPECT_EQ(typed.exitCode, 0) << typed.out;
  EXPECT_NE(typed.out.find("GD"), std::string::npos) << typed.out;
  EXPECT_FALSE(Contains(typed.out, kPin)) << "no echo";

  // Ctrl-D at zevsec's own PIN prompt: the message on a line of its own.
  const ZevsecResult ended = RunZevsecOnTerminal({"--card", image, "info"}, {{"PIN: ", "\x04"}});
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_NE(ended.out.find("\nzevsec: The PIN entry was cancelled."), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("PIN: zevsec"), std::string::npos) << ended.out;

  // A wrong PIN from the keypad gives the same 63C2 as one from standard input, so both ways of
  // entry end in the same card status.
  const ZevsecResult wrong = RunZevsecOnTerminal({"--card", image, "--keypad", "info"},
                                                 {{"[Tastatur des simulierten Lesers] PIN: ", "111111"}});
  EXPECT_EQ(wrong.exitCode, 1) << wrong.out;
  EXPECT_NE(wrong.out.find("0x800463C2"), std::string::npos) << wrong.out;
}

} // namespace
} // namespace zev::test

namespace zev::test {
namespace {

// `says` must appear in the error output and `never` must not. The second one catches a message
// that blames something else, such as a missing login when a bank key is missing.
struct OutcomeCase {
  const char* name;
  sim::CardKind kind;
  std::vector<std::string> args; // after --card IMAGE --pin-stdin
  std::string input;
  const char* says;  // in the error output
  const char* never; // not in it
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class ZevsecOutcomeTest : public ZevsecCliTest, public ::testing::WithParamInterface<OutcomeCase> {};

// A failure names its real cause; what is no error of the module has a line of its own, exit 1.
TEST_P(ZevsecOutcomeTest, NamesTheRealCause) {
  const OutcomeCase& c = GetParam();
  const ZevsecResult result = OnCard(NewCard(c.kind), c.args, c.input);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(c.never), std::string::npos) << result.err;
  std::vector<std::string> json{"--json"};
  json.insert(json.end(), c.args.begin(), c.args.end());
  // A new card replaces the one used above, so the JSON run starts from the same state and not
  // from what the first run left.
  const ZevsecResult asJson = OnCard(NewCard(c.kind), json, c.input);
  EXPECT_EQ(asJson.exitCode, 1);
  EXPECT_TRUE(nlohmann::json::parse(asJson.out).contains("error")) << asJson.out;
}

const std::string kOnePin = std::string(kPin) + "\n";

// The random block has 2 + 190 = 192 hex digits, so 96 bytes, and begins with 01. The card can
// process it, and what fails is the content, not the range. The 512-digit modulus is 256 bytes,
// more than the GD card takes. The Orlanet case gives no input and forbids a complaint about it,
// so the refusal has to come before a PIN is read.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ZevsecOutcomeTest,
    ::testing::Values(
        OutcomeCase{"verify_without_a_bank_key",
                    sim::CardKind::GD,
                    {"verify", kDigest, "AABB"},
                    kOnePin,
                    "zevsec import-key",
                    "Authenticate first"},
        OutcomeCase{"encrypt_without_a_bank_key",
                    sim::CardKind::Orlanet,
                    {"encrypt", "00112233445566778899AABBCCDDEEFF"},
                    kOnePin,
                    "zevsec import-key",
                    "Authenticate first"},
        OutcomeCase{"decrypt_of_a_zero_block",
                    sim::CardKind::GD,
                    {"decrypt", "00"},
                    kOnePin,
                    "not a session key of this card",
                    "HRESULT"},
        OutcomeCase{"decrypt_of_a_random_block",
                    sim::CardKind::Orlanet,
                    {"decrypt", "01" + std::string(190, 'A')}, // below any modulus of its length
                    kOnePin,
                    "not a session key of this card",
                    "HRESULT"},
        OutcomeCase{"bank_key_too_long_for_the_card",
                    sim::CardKind::GD,
                    {"import-key", "145", "--number", "1", "--version", "1", std::string(512, 'C')},
                    kOnePin,
                    "modulus' length",
                    "Authenticate"},
        OutcomeCase{"pin_change_on_a_card_that_keeps_its_pin",
                    sim::CardKind::Orlanet,
                    {"change-pin"},
                    "",
                    "keeps its PIN",
                    "standard input"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ZevsecCliTest, KeypadOfTheSimulatedReaderWithoutATerminalSaysSoBeforeTheCard) {
  // Without this setting the keypad would be refused earlier with E_NOTIMPL, and the lack of a
  // terminal would not be reached.
  ASSERT_EQ(RunZevsec({"config", "set", "CardReaderClass2", "1"}).exitCode, 0);
  const ZevsecResult result = OnCard(NewCard(), {"--keypad", "info"}, "");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("no terminal for the simulated reader's keypad"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("Transport"), std::string::npos) << result.err;
}

TEST_F(ZevsecCliTest, SmallFiguresShowWhatTheCardHolds) {
  // A ZKA card without contacts has no current contact; empty GD slots have no service.
  const auto zka =
      nlohmann::json::parse(OnCard(EmptyCard(sim::CardKind::ZKA), {"--json", "info"}, kPinLine).out);
  // null and not 0: a card without contacts has no current slot, and slots are counted from 1.
  EXPECT_TRUE(zka["contactIndex"].is_null()) << zka.dump();
  EXPECT_EQ(zka["cardKind"], "ZKA");
  const auto gd = nlohmann::json::parse(OnCard(NewCard(), {"--json", "contacts"}, kPinLine).out);
  EXPECT_EQ(gd["contacts"][0]["communicationsService"], "2");
  // Only slot 1 of this card is filled, so index 1 of the list is an empty slot. Its service must
  // be null and not a number that could pass for a setting.
  EXPECT_TRUE(gd["contacts"][1]["communicationsService"].is_null()) << gd.dump();
}

TEST_F(ZevsecCliTest, ControlCharactersOfACardTextReachTheTerminalEscaped) {
  // The card is built directly because `contact set` refuses control characters. A card made
  // elsewhere could still hold them, and only the output side is tested here.
  sim::NewCardOptions options;
  options.kind = sim::CardKind::GD;
  options.pin = kPin;
  sim::NewContact contact;
  contact.bankCode = "12030000";
  // The literal is split before the B because a hex escape takes every hex digit that follows:
  // \x07B would be read as the single character 0x7B.
  contact.userId = "A\x1b]2;pwn\x07"
                   "B";
  options.contacts = {contact};
  const std::string image = (cards_ / "hostile.json").string();
  sim::CreateCardImage(image, options);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"contacts"}, {"contact", "show"}}) {
    const ZevsecResult shown = OnCard(image, args, kPinLine);
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << args[0];
    // The escape characters must be visible as \x1B and \x07 and not dropped, so the text between
    // them stays readable and the field shows what the card holds.
    EXPECT_NE(shown.out.find("A\\x1B]2;pwn\\x07B"), std::string::npos) << shown.out;
  }
}

// A write that the card refuses after others took puts those back: exit 1 means nothing changed.
TEST_F(ZevsecCliTest, ContactSetRefusedHalfwayPutsBackWhatItWrote) {
  const std::string image = NewCard(sim::CardKind::ZKA);
  const std::string long200(200, 'X'); // each fits a field; together they overflow the 255-byte record
  const ZevsecResult result = OnCard(
      image, {"contact", "set", "CustomerID=" + long200, "CommunicationsAddress=" + long200}, kPinLine);
  // Exit 1 and not 2: each value passes the argument check on its own, and it is the card that
  // refuses the 400 characters in one record.
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  const auto shown = nlohmann::json::parse(OnCard(image, {"--json", "contact", "show"}, kPinLine).out);
  // Both fields are read back by a new run. Whichever of the two was written first, it has to show
  // the value NewCard gave it.
  EXPECT_EQ(shown["customerID"], "TESTCUST");
  EXPECT_EQ(shown["communicationsAddress"], "hbci.example.de");
}

} // namespace
} // namespace zev::test
