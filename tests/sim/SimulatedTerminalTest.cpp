#include "terminals/sim/SimulatedTerminal.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/Bstr.h"
#include "sim/CardBytes.h"

namespace zev::sim {
namespace {

// Answers each command (as hex) from a table; anything else gets 6D00. Keeps what it received.
struct CardLog {
  // Uppercase hex in order of arrival, including commands that the table does not know.
  std::vector<std::string> received;
  int resets = 0;
};

// Table keys must be uppercase hex, because they are compared with the output of ToHex. The values
// are whole answers with the status word as their last two bytes, so ABCD9000 is two bytes of data
// and 9000.
class FakeCard final : public VirtualCard {
public:
  FakeCard(std::shared_ptr<CardLog> log, std::map<std::string, std::string> answers)
      : log_(std::move(log)), answers_(std::move(answers)) {}
  Bytes Atr() const override { return FromHex("3B8080010101"); }
  void Reset() override { ++log_->resets; }
  Bytes Transmit(const Bytes& command) override {
    log_->received.push_back(ToHex(command));
    auto it = answers_.find(ToHex(command));
    return FromHex(it == answers_.end() ? "6D00" : it->second);
  }

private:
  // Shared, because the terminal takes ownership of the card while the test still needs to read
  // the log.
  std::shared_ptr<CardLog> log_;
  std::map<std::string, std::string> answers_;
};

// GetErrorInfo hands over the thread's error object and clears it, so a second call without a new
// error returns an empty text. It must therefore be called right after the failure in question.
// Attach takes over the reference that GetErrorInfo returned.
std::u16string ErrorDescription() {
  IErrorInfo* raw = nullptr;
  if (GetErrorInfo(0, &raw) != S_OK || !raw)
    return {};
  ComPtr<IErrorInfo> info = ComPtr<IErrorInfo>::Attach(raw);
  Bstr text;
  info->GetDescription(text.Put());
  return std::u16string(text.View());
}

struct Answer {
  HRESULT hr;
  std::string data;
  LONG sw;
};

class SimulatedTerminalTest : public ::testing::Test {
protected:
  // A terminal with a ready card that answers from the table.
  void ReadyCard(std::map<std::string, std::string> answers = {}) {
    // The order is fixed: RequestICC needs an open terminal and a card in the slot.
    terminal->InsertCard(std::make_unique<FakeCard>(log, std::move(answers)));
    ASSERT_EQ(terminal->OpenCT(), S_OK);
    ASSERT_EQ(terminal->RequestICC(), S_OK);
  }

  Answer Execute(const std::u16string& command) {
    Bstr hex(command);
    Bstr response;
    // Starts at -1, which is no status word, so a test can tell a value that was not written from
    // one the card gave.
    LONG sw = -1;
    HRESULT hr = terminal->ExecuteCommand(hex.Get(), response.Put(), &sw);
    return {hr, response.ToAnsi(), sw};
  }

  // Returns the status word or a keypad result such as kZevPinEntryCancelled; the HRESULT is
  // checked here against the expected one.
  LONG SecureVerify(const std::u16string& tpl, LONG n1, LONG n2, LONG n3, HRESULT expected = S_OK) {
    LONG sw = -1;
    EXPECT_EQ(terminal->SecureVerify(Bstr(tpl).Get(), n1, n2, n3, &sw), expected);
    return sw;
  }

  LONG ReaderCommand(const std::u16string& command, HRESULT expected = S_OK) {
    LONG sw = -1;
    EXPECT_EQ(terminal->ExecuteReaderCommand(Bstr(command).Get(), &sw), expected);
    return sw;
  }

  std::shared_ptr<CardLog> log = std::make_shared<CardLog>();
  ComPtr<SimulatedTerminal> terminal = SimulatedTerminal::Create();
};

// Follows one terminal from closed to open to ready and back. Inserting a card is not enough to
// use it: RequestICC resets it and makes it ready, which the reset counter confirms. Ejecting
// keeps the card in the slot, so it can be requested again, whereas after RemoveCard a command
// reports kSimNoCard. Neither closes the terminal.
TEST_F(SimulatedTerminalTest, WalksThroughItsStates) {
  ZEVCardTerminalStates state{};
  terminal->get_State(&state);
  EXPECT_EQ(state, zevCTClosed);
  EXPECT_EQ(terminal->RequestICC(), E_UNEXPECTED);

  ASSERT_EQ(terminal->OpenCT(), S_OK);
  EXPECT_EQ(terminal->RequestICC(), kSimNoCard);
  EXPECT_EQ(ErrorDescription(), u"Keine Chipkarte im Leser.");
  EXPECT_EQ(Execute(u"00A4000C023F00").hr, kSimNoCard);

  terminal->InsertCard(
      std::make_unique<FakeCard>(log, std::map<std::string, std::string>{{"00A4000C023F00", "9000"}}));
  EXPECT_EQ(Execute(u"00A4000C023F00").hr, E_UNEXPECTED) << "a card that was not requested is not powered";
  ASSERT_EQ(terminal->RequestICC(), S_OK);
  terminal->get_State(&state);
  EXPECT_EQ(state, zevCTICCReady);
  EXPECT_EQ(log->resets, 1);
  EXPECT_EQ(Execute(u"00A4000C023F00").sw, 0x9000);

  // A re-authentication ejects and requests again: the card stays in the slot.
  EXPECT_EQ(terminal->EjectICC(), S_OK);
  terminal->get_State(&state);
  EXPECT_EQ(state, zevCTOpen);
  EXPECT_EQ(terminal->RequestICC(), S_OK);
  EXPECT_EQ(log->resets, 2);

  terminal->RemoveCard();
  terminal->get_State(&state);
  EXPECT_EQ(state, zevCTOpen);
  EXPECT_EQ(Execute(u"00A4000C023F00").hr, kSimNoCard);
  EXPECT_EQ(terminal->CloseCT(), S_OK);
  terminal->get_State(&state);
  EXPECT_EQ(state, zevCTClosed);
}

struct TransportCase {
  const char* name;
  std::map<std::string, std::string> answers;
  std::u16string command;
  std::string data;
  LONG sw;
  // Compared as a whole, so an additional, missing or reordered command fails the row.
  std::vector<std::string> sent;
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.name;
}

// Uses WithParamInterface because TestWithParam would bring in testing::Test a second time beside
// the fixture's own base.
class SimulatedTerminalTransportTest : public SimulatedTerminalTest,
                                       public ::testing::WithParamInterface<TransportCase> {};

TEST_P(SimulatedTerminalTransportTest, CallerSeesTheFinalStatusWord) {
  const TransportCase& c = GetParam();
  ReadyCard(c.answers);
  Answer answer = Execute(c.command);
  EXPECT_EQ(answer.hr, S_OK);
  EXPECT_EQ(answer.data, c.data);
  EXPECT_EQ(answer.sw, c.sw);
  EXPECT_EQ(log->received, c.sent);
}

// In GetResponseTwice 6102 makes the terminal fetch 2 bytes and 6101 one more, and the caller sees
// the five bytes joined with the last status word. For 6C03 the command is repeated with its final
// 00 replaced by 03. A command with data but no Le gets the length appended instead: 021122
// becomes 02112280, since replacing its last byte would destroy data.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedTerminalTransportTest,
    ::testing::Values(
        TransportCase{"Plain", {{"00B0000002", "ABCD9000"}}, u"00b0000002", "ABCD", 0x9000, {"00B0000002"}},
        TransportCase{"GetResponseTwice",
                      {{"0084000000", "01026102"}, {"00C0000002", "03046101"}, {"00C0000001", "059000"}},
                      u"0084000000",
                      "0102030405",
                      0x9000,
                      {"0084000000", "00C0000002", "00C0000001"}},
        TransportCase{"WrongLeOfCase2",
                      {{"00B0000000", "6C03"}, {"00B0000003", "1122339000"}},
                      u"00B0000000",
                      "112233",
                      0x9000,
                      {"00B0000000", "00B0000003"}},
        TransportCase{"LeAddedToCase3",
                      {{"002A9E9A021122", "6C80"}, {"002A9E9A02112280", "AA9000"}},
                      u"002A9E9A021122",
                      "AA",
                      0x9000,
                      {"002A9E9A021122", "002A9E9A02112280"}},
        TransportCase{
            "ErrorPassesThrough", {{"00B2010400", "6A83"}}, u"00B2010400", "", 0x6A83, {"00B2010400"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The card announces one more byte forever, so the terminal has to give up by itself. It then
// passes on the last status word and does not report an error; 40 is a generous upper bound for
// the commands sent.
TEST_F(SimulatedTerminalTest, EndlessGetResponseStops) {
  ReadyCard({{"0084000000", "6101"}, {"00C0000001", "6101"}});
  Answer answer = Execute(u"0084000000");
  EXPECT_EQ(answer.hr, S_OK);
  EXPECT_EQ(answer.sw, 0x6101);
  EXPECT_LE(log->received.size(), 40u);
}

// U+0660 is a digit in Unicode but not a hex digit, so a check that accepts digits of other
// scripts would let it through. The empty log proves that the commands are refused before the card
// sees anything.
TEST_F(SimulatedTerminalTest, RefusesMalformedCommands) {
  ReadyCard();
  struct {
    const char* name;
    std::u16string command;
  } cases[] = {{"OddLength", u"00A4000"},
               {"NotHex", u"00A4X00C"},
               {"WideDigit", u"00A4\u0660\u0660"},
               {"ShorterThanHeader", u"00A400"},
               {"Empty", u""}};
  for (const auto& c : cases) {
    Answer answer = Execute(c.command);
    EXPECT_EQ(answer.hr, E_INVALIDARG) << c.name;
    EXPECT_FALSE(ErrorDescription().empty()) << c.name;
  }
  EXPECT_TRUE(log->received.empty());
}

struct VerifyCase {
  const char* name;
  std::u16string tpl;
  LONG n1, n2, n3;
  std::string pin;
  // The sole key in the card's table, so a command built differently would get 6D00 and fail the
  // status check as well.
  std::string sent;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
  *os << c.name;
}

class SimulatedTerminalVerifyTest : public SimulatedTerminalTest,
                                    public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(SimulatedTerminalVerifyTest, BuildsTheVerifyFromTemplateAndKeypad) {
  const VerifyCase& c = GetParam();
  ReadyCard({{c.sent, "9000"}});
  terminal->QueueKeypadPin(c.pin);
  EXPECT_EQ(SecureVerify(c.tpl, c.n1, c.n2, c.n3), 0x9000);
  EXPECT_EQ(log->received, std::vector<std::string>{c.sent});
  EXPECT_EQ(terminal->PendingKeypadEntries(), 0u);
}

// The digit count in a format-2 block comes from the entry, not from the template: 26 turns into
// 25 for 12345, and the odd digit shares its byte with an F. With ASCII digits over blanks,
// 1234567 fills seven bytes and the eighth stays 20. A bare header gets its length too: six digits
// append 06 and 31 to 36.
INSTANTIATE_TEST_SUITE_P(Cases, SimulatedTerminalVerifyTest,
                         ::testing::Values(VerifyCase{"Format2Block", u"002000900826FFFFFFFFFFFFFF", 7, 0, 0,
                                                      "123456", "002000900826123456FFFFFFFF"},
                                           VerifyCase{"Format2OddDigits", u"002000900826FFFFFFFFFFFFFF", 7, 0,
                                                      0, "12345", "00200090082512345FFFFFFFFF"},
                                           VerifyCase{"AsciiOverBlanks", u"00200090082020202020202020", 6, 0,
                                                      1, "1234567", "00200090083132333435363720"},
                                           VerifyCase{"AsciiAppended", u"00200003", 6, 0, 1, "123456",
                                                      "0020000306313233343536"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Entries are used up in the order they were queued, one per call. The fourth call finds the queue
// empty, which counts as a timeout. The outcomes arrive as results of a successful call, and no
// command goes to the card.
TEST_F(SimulatedTerminalTest, KeypadOutcomesWithoutAPin) {
  ReadyCard();
  terminal->QueueKeypadCancel();
  terminal->QueueKeypadTimeout();
  terminal->QueueKeypadPin("");
  EXPECT_EQ(SecureVerify(u"00200003", 6, 0, 1), kZevPinEntryCancelled);
  EXPECT_EQ(SecureVerify(u"00200003", 6, 0, 1), kZevPinEntryTimeout);
  EXPECT_EQ(SecureVerify(u"00200003", 6, 0, 1), kZevPinEntryCancelled) << "an empty entry ends without a PIN";
  EXPECT_EQ(SecureVerify(u"00200003", 6, 0, 1), kZevPinEntryTimeout) << "nobody types";
  EXPECT_TRUE(log->received.empty());
}

// A format-2 block has room for 14 digits, so 15 are refused, and nine ASCII digits do not fit
// over eight blanks. LcDoesNotMatch announces 9 bytes but brings 4. OffsetOutside starts at byte 2
// of a field whose bytes are 0 and 1.
TEST_F(SimulatedTerminalTest, RefusesPinsAndTemplatesThatDoNotFit) {
  ReadyCard();
  struct {
    const char* name;
    std::u16string tpl;
    LONG n1, n2, n3;
    std::string pin;
  } cases[] = {
      {"Format2NotDigits", u"002000900826FFFFFFFFFFFFFF", 7, 0, 0, "12a456"},
      {"Format2TooLong", u"002000900826FFFFFFFFFFFFFF", 7, 0, 0, "123456789012345"},
      {"AsciiTooLong", u"00200090082020202020202020", 6, 0, 1, "123456789"},
      {"LcDoesNotMatch", u"002000900920202020", 6, 0, 1, "1234"},
      {"OffsetOutside", u"00200090022020", 6, 2, 1, "1"},
      {"UnknownEncoding", u"00200003", 6, 0, 2, "1234"},
      {"NoTimeOut", u"00200003", 0, 0, 1, "1234"},
  };
  for (const auto& c : cases) {
    terminal->QueueKeypadPin(c.pin);
    SecureVerify(c.tpl, c.n1, c.n2, c.n3, E_INVALIDARG);
    EXPECT_FALSE(ErrorDescription().empty()) << c.name;
  }
  EXPECT_TRUE(log->received.empty());
}

TEST_F(SimulatedTerminalTest, KeypadOperationsNeedAPinPad) {
  ReadyCard();
  terminal->SetPinPad(false);
  // Starts as true, so the check passes just when the call really writes its answer.
  VARIANT_BOOL has = VARIANT_TRUE;
  terminal->HasPinPad(&has);
  EXPECT_EQ(has, VARIANT_FALSE);
  terminal->QueueKeypadPin("123456");
  SecureVerify(u"00200003", 6, 0, 1, E_NOTIMPL);
  ReaderCommand(u"09520701060000240003", E_NOTIMPL);
  EXPECT_TRUE(log->received.empty());
}

// The first byte counts what follows, here 1A for 26 bytes. The object 52 takes 18, or 24 bytes,
// and ends with the card command, whose 16 blanks leave 8 for each PIN.
constexpr const char16_t* kGdChange = u"1A521801060E002400901020202020202020202020202020202020";
// 26 stands for 38 bytes: an object 50 with 27 bytes of prompt text, then an object 52 with 7
// bytes. The card command in it has no data, so the PINs are appended to it.
constexpr const char16_t* kZkaChange =
    u"26501B4269747465204B617274656E2D0A50494E2065696E676562656E20520701060000240003";

// For GD each PIN is laid over its own eight blanks, so 1234 is followed by four of them. For ZKA
// the PINs are joined without a separator: 5 and 6 digits give the length 0B.
TEST_F(SimulatedTerminalTest, ReaderCommandsChangeThePinWithTwoEntries) {
  struct {
    const char* name;
    const char16_t* command;
    std::string oldPin, newPin, sent;
  } cases[] = {
      {"GD", kGdChange, "1234", "56789", "002400901031323334202020203536373839202020"},
      {"ZKA", kZkaChange, "12345", "654321", "002400030B3132333435363534333231"},
  };
  for (const auto& c : cases) {
    // The log belongs to the fixture and outlives the card, so entries of the previous case must
    // go.
    log->received.clear();
    ReadyCard({{c.sent, "9000"}});
    terminal->QueueKeypadPin(c.oldPin);
    terminal->QueueKeypadPin(c.newPin);
    EXPECT_EQ(ReaderCommand(c.command), 0x9000) << c.name;
    EXPECT_EQ(log->received, std::vector<std::string>{c.sent}) << c.name;
  }
}

// Both PINs are needed before anything is sent. The first command ends at the cancel; the second
// gets its old PIN, then finds the queue empty and times out.
TEST_F(SimulatedTerminalTest, ReaderCommandStopsAtTheFirstEntryWithoutPin) {
  ReadyCard();
  terminal->QueueKeypadPin("1234");
  terminal->QueueKeypadCancel();
  EXPECT_EQ(ReaderCommand(kGdChange), kZevPinEntryCancelled);
  terminal->QueueKeypadPin("1234");
  EXPECT_EQ(ReaderCommand(kZkaChange), kZevPinEntryTimeout);
  EXPECT_TRUE(log->received.empty());
}

// LengthTooShort announces 25 bytes where 26 follow, and ObjectPastTheEnd claims 7 where 2 are
// left. NoCardCommand has just a text to display, and PerformTooShort ends before a command
// header. DataNotSplittable carries 3 bytes of data, which cannot be halved for two PINs.
TEST_F(SimulatedTerminalTest, RefusesMalformedReaderCommands) {
  ReadyCard();
  struct {
    const char* name;
    std::u16string command;
  } cases[] = {
      {"LengthTooShort", u"19521801060E002400901020202020202020202020202020202020"},
      {"ObjectPastTheEnd", u"0452070106"},
      {"NoCardCommand", u"03500141"},
      {"PerformTooShort", u"0452020106"},
      {"UnsupportedInstruction", u"09520701060000B00000"},
      {"DataNotSplittable", u"0D520B01060E0024009003111111"},
  };
  for (const auto& c : cases) {
    terminal->QueueKeypadPin("1234");
    terminal->QueueKeypadPin("5678");
    ReaderCommand(c.command, E_INVALIDARG);
    EXPECT_FALSE(ErrorDescription().empty()) << c.name;
  }
  EXPECT_TRUE(log->received.empty());
}

// A PIN can reach the trace as plain digits, as ASCII in hex or packed in a format-2 block, where
// 135790 begins with 261357; the list below looks for these forms. The first VERIFY is sent as an
// ordinary command, so masking must not depend on the keypad. The card answers it with 6D00, so it
// must not depend on success either. Header and prompt text stay readable.
TEST_F(SimulatedTerminalTest, TraceNeverShowsAPin) {
  std::ostringstream trace;
  terminal->SetTrace(&trace);
  ReadyCard({{"00A4040C09D27600006748420100", "9000"}});
  Execute(u"00A4040C09D27600006748420100");
  Execute(u"0020000306393837363534");
  terminal->QueueKeypadPin("135790");
  SecureVerify(u"002000900826FFFFFFFFFFFFFF", 7, 0, 0);
  terminal->QueueKeypadPin("246801");
  terminal->QueueKeypadPin("975312");
  ReaderCommand(kZkaChange);

  std::string text = trace.str();
  EXPECT_NE(text.find("> 00A4040C09D27600006748420100"), std::string::npos);
  EXPECT_NE(text.find("> 00200003 ********\n"), std::string::npos);
  EXPECT_NE(text.find("Bitte Karten-"), std::string::npos);
  for (const char* secret :
       {"393837363534", "987654", "135790", "261357", "246801", "323436383031", "975312", "393735333132"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The key arrives in two parts, 4 bytes with 6108 and 8 more by GET RESPONSE. The second answer
// must be masked as well, although its own command does not show that it belongs to a
// decipherment. Both parts get the same eight stars, and the status words stay visible.
TEST_F(SimulatedTerminalTest, TraceNeverShowsADecipheredKey) {
  std::ostringstream trace;
  terminal->SetTrace(&trace);
  ReadyCard({{"002A80860400A1B2C300", "C0FFEE116108"}, {"00C0000008", "D15EA5E5BADC0DE59000"}});
  Answer answer = Execute(u"002A80860400A1B2C300");
  EXPECT_EQ(answer.data, "C0FFEE11D15EA5E5BADC0DE5");
  EXPECT_EQ(trace.str(), "> 002A80860400A1B2C300\n< ******** 6108\n> 00C0000008\n< ******** 9000\n");
}

// Commands are counted from 1, and the RequestICC in ReadyCard does not count. Of the four sent,
// the second fails as a call and the third gets a made-up status word, so the card receives the
// first and the fourth. Each fault strikes once.
TEST_F(SimulatedTerminalTest, InjectedFaultsHitTheNthCommand) {
  ReadyCard({{"00A4000C023F00", "9000"}});
  terminal->FailCommand(2, static_cast<HRESULT>(0x80100030), u"Leser getrennt.");
  terminal->AnswerCommand(3, 0x6982);

  EXPECT_EQ(Execute(u"00A4000C023F00").sw, 0x9000);
  EXPECT_EQ(Execute(u"00A4000C023F00").hr, static_cast<HRESULT>(0x80100030));
  EXPECT_EQ(ErrorDescription(), u"Leser getrennt.");
  Answer injected = Execute(u"00A4000C023F00");
  EXPECT_EQ(injected.hr, S_OK);
  EXPECT_EQ(injected.sw, 0x6982);
  EXPECT_EQ(Execute(u"00A4000C023F00").sw, 0x9000);
  EXPECT_EQ(log->received.size(), 2u) << "injected answers never reach the card";
}

TEST_F(SimulatedTerminalTest, ParametersConfigureTheTerminal) {
  auto put = [&](const char16_t* name, const char16_t* value) {
    return terminal->put_CardTerminalParameter(Bstr(name).Get(), Bstr(value).Get());
  };
  auto get = [&](const char16_t* name, std::u16string* value) {
    Bstr out;
    HRESULT hr = terminal->get_CardTerminalParameter(Bstr(name).Get(), out.Put());
    *value = std::u16string(out.View());
    return hr;
  };
  std::u16string value;
  EXPECT_EQ(put(u"PinPad", u"0"), S_OK);
  EXPECT_EQ(get(u"PinPad", &value), S_OK);
  EXPECT_EQ(value, u"0");
  EXPECT_EQ(put(u"PinPad", u"yes"), E_INVALIDARG);
  EXPECT_EQ(get(u"CardImageWait", &value), S_OK);
  EXPECT_EQ(value, u"5");
  EXPECT_EQ(put(u"CardImageWait", u"0"), S_OK);
  EXPECT_EQ(get(u"CardImageWait", &value), S_OK);
  EXPECT_EQ(value, u"0");
  for (const char16_t* bad : {u"", u"-1", u"1.5", u"3601", u"99999999999999999999"})
    EXPECT_EQ(put(u"CardImageWait", bad), E_INVALIDARG)
        << std::string(bad, bad + std::char_traits<char16_t>::length(bad));

  EXPECT_EQ(put(u"KeypadPIN", u"1234"), S_OK);
  EXPECT_EQ(put(u"KeypadTimeout", nullptr), S_OK);
  EXPECT_EQ(terminal->PendingKeypadEntries(), 2u);
  EXPECT_EQ(get(u"KeypadPIN", &value), E_INVALIDARG) << "a queued PIN is never read back";

  EXPECT_EQ(put(u"Colour", u"1"), E_INVALIDARG);
  EXPECT_EQ(ErrorDescription(), u"Unbekannter Parameter: Colour");
  EXPECT_EQ(put(u"CardImage", u"/nonexistent/card.json"), E_FAIL);
  EXPECT_EQ(ErrorDescription().rfind(u"Das Kartenabbild kann nicht geöffnet werden", 0), 0u);
  EXPECT_FALSE(terminal->HasCard());
}

// Prepare works on a terminal that was not opened and looks just for a card. Cancelling gives
// S_FALSE even with a card inserted, and the result pointer may be null.
TEST_F(SimulatedTerminalTest, PrepareAnswersSFalseWithoutCardOrWhenCancelled) {
  LONG result = -1;
  EXPECT_EQ(terminal->Prepare(0, &result), S_FALSE);
  terminal->InsertCard(std::make_unique<FakeCard>(log, std::map<std::string, std::string>{}));
  EXPECT_EQ(terminal->Prepare(0, &result), S_OK);
  terminal->SetPrepareCancels(true);
  EXPECT_EQ(terminal->Prepare(0, nullptr), S_FALSE);
}

} // namespace
} // namespace zev::sim
