// The PC/SC terminal over a stand-in for pcscd: reader choice, the card's life in the reader,
// failures as the user reads them, and the keypad through part 10.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "siblings/banking/FakePcsc.h"
#include "siblings/banking/TerminalCalls.h"
#include "support/TempRegistryRoot.h"
#include "terminals/pcsc/PcscTerminal.h"

namespace zev::test {
namespace {

using banking::PcscTerminal;
namespace pcsc = banking::pcsc;

// Drives PcscTerminal through its COM methods against FakePcsc and checks the HRESULT, the German
// error text, the terminal state and the calls that reached the reader. A test sets up readers,
// features and scripted answers on the fake first, then goes through OpenCT, RequestICC, commands
// or PIN entry, and EjectICC or CloseCT. The fixture shares one fake between test and terminal, so
// a test can pull a reader or insert a card between two calls. Tables cover reader choice,
// failures and keypad answers.
constexpr std::uint32_t kVerifyDirect = 0x42330006;
constexpr std::uint32_t kModifyDirect = 0x42330007;
constexpr std::uint32_t kVerifyStart = 0x42330001;
constexpr std::uint32_t kVerifyFinish = 0x42330002;
// The same two direct codes as a feature list: tag 06, length 04, value, then tag 07, length 04,
// value.
const char* const kKeypadFeatures = "060442330006070442330007";

class PcscTerminalTest : public ::testing::Test {
protected:
  // The terminal is built from the fake, so the fake must stay declared before it. By default only
  // Reader B holds a card, which makes it the automatic choice. The wait time of 0 lets RequestICC
  // fail at once on an empty reader instead of sleeping in the fake.
  PcscTerminalTest() : fake(std::make_shared<FakePcsc>()), terminal(PcscTerminal::Create(fake)) {
    fake->readers = {{"Reader A", false}, {"Reader B", true}};
    SetParameter("CardWaitTime", "0");
  }

  ZEVCardTerminalStates State() {
    ZEVCardTerminalStates state{};
    EXPECT_EQ(terminal->get_State(&state), S_OK);
    return state;
  }
  // The Text temporaries free their strings at the end of the full expression, so the strings
  // outlive the call but must not be kept as bare pointers.
  HRESULT SetParameter(const std::string& name, const std::string& value) {
    return terminal->put_CardTerminalParameter(Text(name), Text(value));
  }
  std::u16string Parameter(const std::string& name) {
    BSTR value = nullptr;
    EXPECT_EQ(terminal->get_CardTerminalParameter(Text(name), &value), S_OK);
    return Take(value);
  }
  // ASSERT_ macros return from the function they stand in, so this helper has to be void; a
  // failure leaves the helper but not the calling test.
  void OpenWithCard() {
    ASSERT_EQ(terminal->OpenCT(), S_OK);
    ASSERT_EQ(terminal->RequestICC(), S_OK);
  }
  // ExecuteCommand; returns "data/SW" in hex.
  std::string Execute(const std::string& command, HRESULT* hr = nullptr) {
    // Both outputs start empty, so a call refused before it fills them yields "/0000". Tests that
    // expect a refusal look at hr instead of the text.
    BSTR response = nullptr;
    LONG sw = 0;
    HRESULT result = terminal->ExecuteCommand(Text(command), &response, &sw);
    if (hr)
      *hr = result;
    // Hex digits are ASCII, so narrowing each UTF-16 unit to a char loses nothing; Take also frees
    // the string.
    std::u16string data = Take(response);
    char status[8];
    std::snprintf(status, sizeof status, "%04X", static_cast<unsigned>(sw));
    return std::string(data.begin(), data.end()) + "/" + status;
  }

  std::shared_ptr<FakePcsc> fake;
  ComPtr<PcscTerminal> terminal;
};

struct ChoiceCase {
  const char* name;
  const char* configured;
  bool cardInA;
  bool cardInB;
  const char* chosen;
};

// A configured name wins even when another reader has the card. Without a name the first reader
// with a card is taken, and with no card anywhere the first in the list, so that OpenCT can
// succeed before a card is inserted.
const ChoiceCase kChoices[] = {
    {"NamedReader", "Reader A", false, true, "Reader A"},
    {"FirstWithCard", "", false, true, "Reader B"},
    {"FirstOfAllWithoutCard", "", false, false, "Reader A"},
    {"FirstWithCardOfTwo", "", true, true, "Reader A"},
};

class ReaderChoiceTest : public PcscTerminalTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ReaderChoiceTest, OpenCTTakesTheReader) {
  const ChoiceCase& c = GetParam();
  // The readers must be replaced before OpenCT, which makes the choice. Opening does not connect
  // the card: the state is zevCTOpen even in the rows where the chosen reader holds one.
  fake->readers = {{"Reader A", c.cardInA}, {"Reader B", c.cardInB}};
  ASSERT_EQ(SetParameter("CardReader", c.configured), S_OK);
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  EXPECT_EQ(State(), zevCTOpen);
  BSTR id = nullptr;
  ASSERT_EQ(terminal->get_CardTerminalID(&id), S_OK);
  std::string chosen(c.chosen);
  EXPECT_EQ(Take(id), std::u16string(chosen.begin(), chosen.end()));
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const auto& row) { return std::string(row.param.name); });

struct OpenFailureCase {
  const char* name;
  const char* configured;
  std::vector<FakePcsc::Reader> readers;
  std::uint32_t contextFailure;
  std::uint32_t expected;
  const char16_t* says;
};

const OpenFailureCase kOpenFailures[] = {
    {"NamedReaderMissing",
     "Reader C",
     {{"Reader A", true}},
     0,
     pcsc::kUnknownReader,
     u"\u201EReader C\u201C wurde nicht gefunden"},
    {"NoReaderAtAll", "", {}, 0, pcsc::kNoReadersAvailable, u"kein Chipkartenleser angeschlossen"},
    {"NoService",
     "",
     {{"Reader A", true}},
     pcsc::kNoService,
     pcsc::kNoService,
     u"(pcscd) ist nicht erreichbar"},
    {"ServiceFailsInternally",
     "",
     {{"Reader A", true}},
     pcsc::kInternalError,
     pcsc::kInternalError,
     u"(pcscd) ist nicht erreichbar"},
};

class OpenFailureTest : public PcscTerminalTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, LeavesTheTerminalClosedWithAMessage) {
  const OpenFailureCase& c = GetParam();
  fake->readers = c.readers;
  fake->contextFailure = c.contextFailure;
  ASSERT_EQ(SetParameter("CardReader", c.configured), S_OK);
  // GetErrorInfo hands over the thread's error object and clears it, so the description has to be
  // fetched right after the failing call, before State() or another call on the terminal.
  CallResult r = Outcome([&] { return terminal->OpenCT(); });
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), c.expected);
  EXPECT_NE(r.description.find(c.says), std::u16string::npos);
  EXPECT_EQ(r.source, u"Sorvent.ZEVBanking.1");
  EXPECT_EQ(State(), zevCTClosed);
  // The count must balance in both directions: a context left open after a missing reader would
  // give 1, and releasing one that was never established would give -1.
  EXPECT_EQ(fake->openContexts, 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, OpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PcscTerminalTest, CardLifeFromOpenToClose) {
  EXPECT_EQ(State(), zevCTClosed);
  // Asking for a card before OpenCT is a wrong order of calls, not a missing card, hence
  // E_UNEXPECTED.
  EXPECT_EQ(Outcome([&] { return terminal->RequestICC(); }).hr, E_UNEXPECTED);
  OpenWithCard();
  EXPECT_EQ(State(), zevCTICCReady);
  EXPECT_EQ(fake->connectedReader, "Reader B");

  // One command takes three rounds: 6C03 makes the terminal repeat it with Le 03, 6104 makes it
  // fetch four more bytes with GET RESPONSE, and the data joins to seven bytes with only the last
  // status word. The lower-case hex passed in must reach the card as the same bytes.
  fake->Expect("00B0000000", "6C03");
  fake->Expect("00B0000003", "0102036104");
  fake->Expect("00C0000004", "040506079000");
  EXPECT_EQ(Execute("00b0000000"), "01020304050607/9000");

  ASSERT_EQ(terminal->EjectICC(), S_OK);
  EXPECT_EQ(State(), zevCTOpen);
  // Ejecting powers the card down but keeps the reader open; closing with a card still connected
  // resets it instead.
  EXPECT_EQ(fake->disconnects.back().second, pcsc::kUnpowerCard);
  HRESULT hr = S_OK;
  // The script is empty here, so a command that got through to the fake would be recorded as a
  // failure by itself.
  Execute("00B0000000", &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);

  ASSERT_EQ(terminal->RequestICC(), S_OK);
  ASSERT_EQ(terminal->CloseCT(), S_OK);
  EXPECT_EQ(State(), zevCTClosed);
  EXPECT_EQ(fake->disconnects.back().second, pcsc::kResetCardDisposition);
  EXPECT_EQ(fake->openContexts, 0);
}

TEST_F(PcscTerminalTest, RequestICCWaitsForACardInserted) {
  fake->readers = {{"Reader A", false}};
  // The fake inserts the card inside the wait and before it compares states, so the change is
  // reported by that same call. The count is only a lower bound, which leaves the terminal free to
  // split its wait.
  fake->insertOnWait = "Reader A";
  ASSERT_EQ(SetParameter("CardWaitTime", "5"), S_OK);
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  ASSERT_EQ(terminal->RequestICC(), S_OK);
  EXPECT_EQ(State(), zevCTICCReady);
  EXPECT_GE(fake->waits, 1);
}

TEST_F(PcscTerminalTest, RequestICCWithoutCardSaysSo) {
  fake->readers = {{"Reader A", false}};
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  // With a wait time of 0 a missing card is reported as kNoSmartcard; the time-out code and its
  // other wording belong to a wait that ran out.
  CallResult r = Outcome([&] { return terminal->RequestICC(); });
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), pcsc::kNoSmartcard);
  EXPECT_EQ(r.description, u"Keine Chipkarte im Leser. Bitte stecken Sie Ihre Chipkarte ein.");
  EXPECT_EQ(State(), zevCTOpen);
}

TEST_F(PcscTerminalTest, RequestICCGivesUpAfterTheWaitTime) {
  fake->readers = {{"Reader A", false}};
  // The fake really sleeps when nothing changes, so this test takes about a second of real time.
  ASSERT_EQ(SetParameter("CardWaitTime", "1"), S_OK);
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  CallResult r = Outcome([&] { return terminal->RequestICC(); });
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), pcsc::kTimeout);
  EXPECT_EQ(r.description,
            u"Es wurde keine Chipkarte rechtzeitig eingesteckt. Bitte stecken Sie Ihre Chipkarte "
            u"ein und versuchen Sie es erneut.");
  LONG result = 0;
  // Giving up must leave the terminal usable: Prepare still answers S_FALSE for no card yet, and
  // the reader stays open for another try.
  EXPECT_EQ(terminal->Prepare(0, &result), S_FALSE);
  EXPECT_EQ(State(), zevCTOpen);
}

struct ConnectFailureCase {
  const char* name;
  std::uint32_t failure;
  const char16_t* says;
};

// A code without a text of its own still has to show its number, so the last row uses one outside
// the named constants and looks for it in the message.
const ConnectFailureCase kConnectFailures[] = {
    {"SharingViolation", pcsc::kSharingViolation, u"von einem anderen Programm benutzt"},
    {"MuteCard", pcsc::kUnresponsiveCard, u"Die Chipkarte antwortet nicht"},
    {"ReaderRemoved", pcsc::kReaderUnavailable, u"wurde entfernt oder ist nicht bereit"},
    {"UnknownCode", 0x80100099, u"(PC/SC 0x80100099)"},
};

class ConnectFailureTest : public PcscTerminalTest,
                           public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, IsReportedAndLeavesTheTerminalOpen) {
  // The failure is armed before OpenCT, which still succeeds because the card is connected only in
  // RequestICC.
  fake->connectFailure = GetParam().failure;
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  CallResult r = Outcome([&] { return terminal->RequestICC(); });
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), GetParam().failure);
  EXPECT_NE(r.description.find(GetParam().says), std::u16string::npos)
      << std::string(r.description.begin(), r.description.end());
  EXPECT_EQ(State(), zevCTOpen);
}

INSTANTIATE_TEST_SUITE_P(Connect, ConnectFailureTest, ::testing::ValuesIn(kConnectFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PcscTerminalTest, CardPulledUnderACommandEndsTheConnectionAndTheNextRequestWorks) {
  OpenWithCard();
  fake->Expect("00A4000C023F00", "9000");
  fake->ExpectFailure("00B0000000", pcsc::kRemovedCard);
  EXPECT_EQ(Execute("00A4000C023F00"), "/9000");
  HRESULT hr = S_OK;
  // Outcome wants a callable that returns an HRESULT, while Execute returns text, so the result
  // travels through hr.
  CallResult r = Outcome([&] {
    Execute("00B0000000", &hr);
    return hr;
  });
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), pcsc::kRemovedCard);
  EXPECT_NE(r.description.find(u"aus dem Leser genommen"), std::u16string::npos);
  // A pulled card ends only the card connection. The next command is refused without reaching the
  // fake, and a new RequestICC is enough to go on without another OpenCT.
  EXPECT_EQ(State(), zevCTOpen);
  Execute("00B0000000", &hr);
  EXPECT_EQ(hr, E_UNEXPECTED);

  ASSERT_EQ(terminal->RequestICC(), S_OK);
  fake->Expect("00B0000000", "AA9000");
  EXPECT_EQ(Execute("00B0000000"), "AA/9000");
}

// Unlike a pulled card, a stopped service invalidates the context too. The terminal must drop to
// closed and still release its context, or the count would stay at 1.
TEST_F(PcscTerminalTest, StoppedServiceClosesTheTerminal) {
  OpenWithCard();
  fake->ExpectFailure("00B0000000", pcsc::kNoService);
  HRESULT hr = S_OK;
  Execute("00B0000000", &hr);
  EXPECT_EQ(static_cast<std::uint32_t>(hr), pcsc::kNoService);
  EXPECT_EQ(State(), zevCTClosed);
  EXPECT_EQ(fake->openContexts, 0);
}

TEST_F(PcscTerminalTest, MalformedCommandsAreRefusedBeforeTheCard) {
  OpenWithCard();
  // An odd number of digits, a character that is not hex, three bytes where a header needs four,
  // and nothing at all. No step is scripted, so any of them reaching the card would fail the test.
  for (const char* bad : {"00B", "00B0ZZ00", "00B000", ""}) {
    HRESULT hr = S_OK;
    Execute(bad, &hr);
    EXPECT_EQ(hr, E_INVALIDARG) << bad;
  }
  // A UTF-16 unit whose low byte is a digit is no digit.
  BSTR response = nullptr;
  LONG sw = 0;
  // U+0130 has the low byte 30, the digit 0. Cut down to bytes the text would read 00B0000000, a
  // valid command, so digits must be checked as whole UTF-16 units.
  EXPECT_EQ(terminal->ExecuteCommand(Text(u"00B000\u0130000"), &response, &sw), E_INVALIDARG);
  SysFreeString(response);
  HRESULT hr = S_OK;
  // The command is valid, but a one-byte answer cannot hold a two-byte status word, so the fault
  // lies with the card and the result is E_FAIL, not E_INVALIDARG.
  fake->Expect("00B0000000", "90");
  Execute("00B0000000", &hr);
  EXPECT_EQ(hr, E_FAIL);
}

struct KeypadCase {
  const char* name;
  const char* readerAnswer;
  LONG sw;
};

// Status words of the card pass through unchanged, while the reader's own 6400 and 6401 are mapped
// to the terminal's codes. In all four rows the call itself returns S_OK and the outcome is in sw.
const KeypadCase kKeypadAnswers[] = {
    {"Accepted", "9000", 0x9000},
    {"WrongPin", "63C2", 0x63C2},
    {"ReaderTimeout", "6400", kZevPinEntryTimeout},
    {"ReaderCancelled", "6401", kZevPinEntryCancelled},
};

class SecureVerifyTest : public PcscTerminalTest, public ::testing::WithParamInterface<KeypadCase> {};

TEST_P(SecureVerifyTest, SendsTheVerifyStructureAndMapsTheAnswer) {
  fake->features = HexBytes(kKeypadFeatures);
  OpenWithCard();
  // The answer has to be queued before the call: with an empty queue the fake's Control fails with
  // kNotTransacted.
  fake->controlAnswers[kVerifyDirect].push_back(HexBytes(GetParam().readerAnswer));
  LONG sw = 0;
  ASSERT_EQ(terminal->SecureVerify(Text(std::string("002000900826FFFFFFFFFFFFFF")), 7, 0, 0, &sw), S_OK);
  EXPECT_EQ(sw, GetParam().sw);
  // ASSERT_ rather than EXPECT_, since the next lines index the list.
  ASSERT_EQ(fake->controls.size(), 1u);
  EXPECT_EQ(fake->controls[0].code, kVerifyDirect);
  EXPECT_EQ(fake->controls[0].in,
            HexBytes("4600894704 0E04 0201 0704 00000000 0D000000 002000900826FFFFFFFFFFFFFF"));
}

INSTANTIATE_TEST_SUITE_P(Answers, SecureVerifyTest, ::testing::ValuesIn(kKeypadAnswers),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(PcscTerminalTest, HasPinPadBeforeTheCardAsksTheReaderOnce) {
  fake->features = HexBytes(kKeypadFeatures);
  // Set to the opposite of the expected value, so the check also proves that the closed terminal
  // writes its output.
  VARIANT_BOOL has = VARIANT_TRUE;
  ASSERT_EQ(terminal->HasPinPad(&has), S_OK);
  EXPECT_EQ(has, VARIANT_FALSE);
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(terminal->HasPinPad(&has), S_OK);
    EXPECT_EQ(has, VARIANT_TRUE);
  }
  // Without a card the terminal opens a direct connection to read the features. The second
  // HasPinPad must use the remembered result, and the one connection must be closed with
  // kLeaveCard, so that the card is left alone.
  EXPECT_EQ(fake->directConnections, 1);
  EXPECT_EQ(fake->disconnects, (std::vector<std::pair<PcscHandle, std::uint32_t>>{{0x78, pcsc::kLeaveCard}}));
  ASSERT_EQ(terminal->RequestICC(), S_OK);
  fake->controlAnswers[kVerifyDirect].push_back(HexBytes("9000"));
  LONG sw = 0;
  ASSERT_EQ(terminal->SecureVerify(Text(std::string("00200003")), 6, 0, 1, &sw), S_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(fake->directConnections, 1);
}

// The status 6102 arrives through Control, but the remaining bytes are fetched with an ordinary
// Transmit. The caller sees just the final 9000, as SecureVerify has no output for data.
TEST_F(PcscTerminalTest, KeypadAnswer61xxIsCompletedWithGetResponse) {
  fake->features = HexBytes(kKeypadFeatures);
  OpenWithCard();
  fake->controlAnswers[kVerifyDirect].push_back(HexBytes("6102"));
  fake->Expect("00C0000002", "01029000");
  LONG sw = 0;
  ASSERT_EQ(terminal->SecureVerify(Text(std::string("00200003")), 6, 0, 1, &sw), S_OK);
  EXPECT_EQ(sw, 0x9000);
}

TEST_F(PcscTerminalTest, StartAndFinishServeWhenDirectIsMissing) {
  fake->features = HexBytes("010442330001020442330002");
  OpenWithCard();
  VARIANT_BOOL has = VARIANT_FALSE;
  ASSERT_EQ(terminal->HasPinPad(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
  // An empty answer is not the same as no answer: Start succeeds with zero bytes, while an empty
  // queue would fail. The status word comes from Finish, which is sent without input because the
  // structure already went out with Start.
  fake->controlAnswers[kVerifyStart].push_back({});
  fake->controlAnswers[kVerifyFinish].push_back(HexBytes("9000"));
  LONG sw = 0;
  ASSERT_EQ(terminal->SecureVerify(Text(std::string("00200090082020202020202020")), 6, 0, 1, &sw), S_OK);
  EXPECT_EQ(sw, 0x9000);
  ASSERT_EQ(fake->controls.size(), 2u);
  EXPECT_EQ(fake->controls[0].code, kVerifyStart);
  EXPECT_EQ(fake->controls[1].code, kVerifyFinish);
  EXPECT_TRUE(fake->controls[1].in.empty());
}

// The fake fails the feature request when it has no features, and the terminal must read that as
// no keypad, not as an error. Feature requests are not recorded in controls, so the empty list
// shows that no PIN structure was sent.
TEST_F(PcscTerminalTest, ReaderWithoutKeypadRefusesKeypadEntry) {
  OpenWithCard();
  VARIANT_BOOL has = VARIANT_TRUE;
  ASSERT_EQ(terminal->HasPinPad(&has), S_OK);
  EXPECT_EQ(has, VARIANT_FALSE);
  LONG sw = 0;
  EXPECT_EQ(terminal->SecureVerify(Text(std::string("00200003")), 6, 0, 1, &sw), E_NOTIMPL);
  EXPECT_EQ(terminal->ExecuteReaderCommand(Text(std::string("09520701060000240003")), &sw), E_NOTIMPL);
  EXPECT_TRUE(fake->controls.empty());
}

TEST_F(PcscTerminalTest, ReaderCommandChangesThePinWithModifyDirect) {
  fake->features = HexBytes(kKeypadFeatures);
  OpenWithCard();
  fake->controlAnswers[kModifyDirect].push_back(HexBytes("9000"));
  LONG sw = 0;
  ASSERT_EQ(terminal->ExecuteReaderCommand(
                Text(std::string("1A521801060E002400901020202020202020202020202020202020")), &sw),
            S_OK);
  EXPECT_EQ(sw, 0x9000);
  ASSERT_EQ(fake->controls.size(), 1u);
  EXPECT_EQ(fake->controls[0].code, kModifyDirect);
  // 24 bytes of fixed fields come before the card command, which has 5 bytes of header and length
  // and 16 of data.
  EXPECT_EQ(fake->controls[0].in.size(), 24u + 21u);
}

TEST_F(PcscTerminalTest, PrepareWaitsForTheCardAndChecksTheReader) {
  ASSERT_EQ(SetParameter("CardReader", "Reader A"), S_OK);
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  LONG result = -1;
  // Reader B holds a card the whole time, but the terminal stays with the configured Reader A,
  // both while it is empty and after it is gone.
  EXPECT_EQ(terminal->Prepare(0, &result), S_FALSE);
  EXPECT_EQ(result, 0);
  fake->Find("Reader A")->card = true;
  EXPECT_EQ(terminal->Prepare(0, &result), S_OK);
  fake->readers.erase(fake->readers.begin());
  EXPECT_EQ(static_cast<std::uint32_t>(terminal->Prepare(0, &result)), pcsc::kUnknownReader);
}

TEST_F(PcscTerminalTest, ParametersAreCheckedAndReadBack) {
  EXPECT_EQ(SetParameter("CardWaitTime", "90"), S_OK);
  EXPECT_EQ(Parameter("CardWaitTime"), u"90");
  // Empty, negative, above the range, trailing letter, too many digits. The value is checked when
  // it is set, so a bad one is reported here and not later in RequestICC.
  for (const char* bad : {"", "-1", "3601", "1x", "12345"})
    EXPECT_EQ(SetParameter("CardWaitTime", bad), E_INVALIDARG) << bad;
  EXPECT_EQ(SetParameter("Unknown", "1"), E_INVALIDARG);
  EXPECT_EQ(SetParameter("Trace", "/nonexistent-folder/trace.log"), E_FAIL);
  EXPECT_EQ(SetParameter("CardReader", "Reader A"), S_OK);
  EXPECT_EQ(Parameter("CardReader"), u"Reader A");
}

TEST_F(PcscTerminalTest, TraceFileHidesThePinOfAVerify) {
  TempRegistryRoot root;
  std::filesystem::path file = root.Path() / "apdu.log";
  ASSERT_EQ(SetParameter("Trace", file.string()), S_OK);
  EXPECT_EQ(Parameter("Trace"), std::u16string(file.u16string()));
  OpenWithCard();
  fake->Expect("00200090083132333435362020", "9000");
  EXPECT_EQ(Execute("00200090083132333435362020"), "/9000");
  // Clearing the parameter ends the trace before the file is read.
  ASSERT_EQ(SetParameter("Trace", ""), S_OK);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Only the four header bytes appear in clear; the length byte and the eight data bytes are
  // replaced by eight stars. Comparing the whole text also rules out any further line that might
  // show the PIN.
  EXPECT_EQ(text.str(), "> 00200090 ********\n< 9000\n");
}

} // namespace
} // namespace zev::test
