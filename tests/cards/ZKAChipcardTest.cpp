// ZKA card: construction, card identification, PIN verification and PIN change.
#include <deque>
#include <string>
#include <vector>

#include <zev/ComPtr.h>

#include "ZKATestHelpers.h"
#include "errors/Messages.h"

namespace zev::cards {
namespace {

using namespace zkatest;

using ZKAChipcardTest = ZKACardFixture;

TEST_F(ZKAChipcardTest, ConstructionSendsNothingAndSetsTheKindsDefaults) {
  EXPECT_EQ(card.CustomerSystemStatus().View(), u"1");
  EXPECT_TRUE(card.CanChangePassphrase());
  EXPECT_TRUE(card.SecurityProcedureVersion().Empty());
  EXPECT_FALSE(ZKAChipcardTestSeam(card).KeyDataRead());
  EXPECT_FALSE(ZKAChipcardTestSeam(card).TwoKeyCard());
  EXPECT_TRUE(ZKAChipcardTestSeam(card).BankCipherKey().empty());
  EXPECT_TRUE(ZKAChipcardTestSeam(card).BankSignatureKey().empty());
  for (LONG keyId : {129, 134, 142, 143, 145, 150, 258}) {
    const KeyRecord& key = card.RequireKeyRecord(keyId);
    EXPECT_EQ(key.State, 8) << keyId;
    EXPECT_EQ(key.Number, 0) << keyId;
  }
  EXPECT_TRUE(script.Calls().empty());
}

TEST_F(ZKAChipcardTest, OpenReadsTheIdentificationRecordUnchanged) {
  script.Expect("00A4000C023F00", "")
      .Expect("00A4020C020003", "")
      .Expect("00B2010400", "5A0A67280012345678901234");
  card.Open();
  EXPECT_EQ(card.CID().View(), u"5A0A67280012345678901234");
}

TEST_F(ZKAChipcardTest, OpenFailsWithTheStatusWordOfAMissingFile) {
  script.Expect("00A4000C023F00", "").Expect("00A4020C020003", "", 0x6A82);
  // The error code is 0x80040000 with the card's status word in the low 16 bits, so 6A82 becomes
  // 0x80046A82. Other status-word errors in these tests are built the same way.
  EXPECT_EQ(Raise([&] { card.Open(); }).code, static_cast<HRESULT>(0x80046A82));
}

TEST_F(ZKAChipcardTest, TypedPinIsSentAsItsCharactersWithAnUppercaseLc) {
  struct Case {
    const char* name;
    std::string pin;
    std::string lc;
  };
  // Lc is the character count in two uppercase hex digits: 10 characters give 0A and 255 give FF,
  // the largest count one byte can hold.
  const Case cases[] = {
      {"six", "123456", "06"}, {"ten", "1234567890", "0A"}, {"longest", std::string(255, '7'), "FF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.Expect("0022F301", "").Expect("00200003" + c.lc + Hex(c.pin), "");
    EXPECT_TRUE(card.VerifyPin(Text(c.pin).Get(), false));
    // Checked inside the loop, so that an exchange left over from one row is reported under that
    // row's name and not under the next one.
    EXPECT_TRUE(script.VerifyAllConsumed());
  }
}

// Null and empty are both refused with E_INVALIDARG. The check has to come before the 0022F301
// command too, because not a single call may reach the terminal.
TEST_F(ZKAChipcardTest, EmptyTypedPinIsRefusedBeforeAnythingIsSent) {
  Bstr empty(OLESTR(""));
  for (BSTR pin : {static_cast<BSTR>(nullptr), empty.Get()})
    EXPECT_EQ(Raise([&] { card.VerifyPin(pin, false); }).code, E_INVALIDARG);
  EXPECT_TRUE(script.Calls().empty());
}

// 256 characters no longer fit a one-byte Lc. Unlike the empty PIN this is found only after
// 0022F301 has gone out, and it is answered with false instead of an error.
TEST_F(ZKAChipcardTest, TypedPinAboveTheLcRangeIsRefusedWithoutVerify) {
  script.Expect("0022F301", "");
  EXPECT_FALSE(card.VerifyPin(Text(std::string(256, '1')).Get(), false));
}

TEST_F(ZKAChipcardTest, TypedPinStatusWords) {
  struct Case {
    const char* name;
    LONG sw;
    HRESULT code;
    int line;
    std::u16string description;
  };
  // The last two characters of the message template give way to the number of tries, taken from
  // the last digit of the status word: 63C1 ends the text in 1.
  const std::u16string triesLeft = MessageText(msg::kPinTriesLeft);
  const Case cases[] = {
      {"transport PIN", 0x6400, static_cast<HRESULT>(0x8010006F), 720,
       MessageText(msg::kTransportPinOrTimeout)},
      {"wrong PIN", 0x63C1, static_cast<HRESULT>(0x800463C1), 0,
       triesLeft.substr(0, triesLeft.size() - 2) + u"1"},
      {"locked", 0x6983, static_cast<HRESULT>(0x80046983), 0, MessageText(msg::kCardLocked)},
      // Only 9000 verifies: more data waiting is no verified PIN.
      {"more data", 0x6110, static_cast<HRESULT>(0x80046110), 0, MessageText(msg::kCardError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.Expect("0022F301", "").Expect("002000030431323334", "", c.sw);
    const Raised raised = Raise([&] { card.VerifyPin(Text("1234").Get(), false); });
    EXPECT_EQ(raised.code, c.code);
    EXPECT_EQ(raised.line, c.line);
    if (c.line) {
      EXPECT_EQ(raised.file, "KavioZKAChipcard");
    }
    EXPECT_EQ(raised.description, c.description);
  }
}

// A wrong PIN typed at the keypad is an ordinary false result, whereas the same 63C1 raises an
// error when the PIN comes from the host. Values such as 0x16400 lie above the 16-bit range of
// card status words, so they cannot be mistaken for a card's answer; 0x16400 and 0x6400 still end
// in the same error.
TEST_F(ZKAChipcardTest, KeypadPinOutcomes) {
  struct Case {
    const char* name;
    LONG sw;
    bool result;
    HRESULT code;
    int line;
    UINT message;
  };
  const Case cases[] = {
      {"accepted", 0x9000, true, S_OK, 0, 0},
      {"wrong PIN", 0x63C1, false, S_OK, 0, 0},
      {"entry ended", 0x16401, false, S_OK, 0, 0},
      {"transport PIN", 0x6400, false, static_cast<HRESULT>(0x8010006F), 671, msg::kTransportPinOrTimeout},
      {"timeout", 0x16400, false, static_cast<HRESULT>(0x8010006F), 671, msg::kTransportPinOrTimeout},
      {"locked", 0x6983, false, static_cast<HRESULT>(0x80046983), 676, msg::kCardLocked},
  };
  script.EnablePinPad();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.Expect("0022F301", "").ExpectSecureVerify("00200003", 6, 0, 1, c.sw);
    // Starts as the opposite of the expected value, so a call that returned without delivering a
    // result could not pass by chance.
    bool result = !c.result;
    const Raised raised = Raise([&] { result = card.VerifyPin(nullptr, true); });
    EXPECT_EQ(raised.code, c.code);
    if (c.code == S_OK) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(raised.line, c.line);
    if (c.message) {
      EXPECT_EQ(raised.description, MessageText(c.message));
    }
  }
}

TEST_F(ZKAChipcardTest, KeypadFailuresOfTheTerminal) {
  // Before EnablePinPad the terminal offers no keypad, and asking for keypad entry fails with
  // E_NOINTERFACE.
  EXPECT_EQ(Raise([&] { card.VerifyPin(nullptr, true); }).code, E_NOINTERFACE);

  script.EnablePinPad();
  script.Expect("0022F301", "")
      .ExpectSecureVerifyFailure("00200003", 6, 0, 1, {E_ABORT, u"Reader", u"kaputt"});
  const Raised raised = Raise([&] { card.VerifyPin(nullptr, true); });
  EXPECT_EQ(raised.code, E_ABORT);
  EXPECT_EQ(raised.line, 666);
  EXPECT_EQ(raised.description, u"kaputt");
}

// The failure is recorded at the kind's line, and the host still gets the terminal's information.
TEST_F(ZKAChipcardTest, KeypadFailureReachesTheHostWithTheTerminalsSource) {
  script.EnablePinPad();
  script.Expect("0022F301", "")
      .ExpectSecureVerifyFailure("00200003", 6, 0, 1, {E_ABORT, u"Reader", u"kaputt"});
  // The exception is caught by hand because the test needs the object itself: Report has to hand
  // the stored error on to COM before the host's view of it can be checked.
  try {
    card.VerifyPin(nullptr, true);
    ADD_FAILURE() << "no error";
  } catch (const svCOM::Exception& e) {
    EXPECT_EQ(e.Line(), 666);
    EXPECT_EQ(e.Report(GUID_NULL), E_ABORT);
  }
  ComPtr<IErrorInfo> info;
  // GetErrorInfo takes the error object of the current thread and clears it there, so it can be
  // fetched only once, and only after Report has run.
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  ASSERT_TRUE(info);
  Bstr source;
  info->GetSource(source.Put());
  EXPECT_EQ(std::u16string(source.View()), u"Reader");
}

TEST_F(ZKAChipcardTest, ChangePinSendsBothPinsThenVerifiesTheNewOne) {
  const std::string oldPin(20, '1'), newPin(20, '2');
  script.Expect("0024000328" + Hex(oldPin) + Hex(newPin), "").Expect("0020000314" + Hex(newPin), "");
  card.ChangePin(Text(oldPin).Get(), Text(newPin).Get());
  EXPECT_TRUE(card.HoldsNewPin());
}

TEST_F(ZKAChipcardTest, ChangePinAboveFortyCharactersSendsNothing) {
  const Raised raised =
      Raise([&] { card.ChangePin(Text(std::string(20, '1')).Get(), Text(std::string(21, '2')).Get()); });
  EXPECT_EQ(raised.code, E_FAIL);
  EXPECT_EQ(raised.line, 743);
  EXPECT_EQ(raised.description, u"PIN too long");
  EXPECT_TRUE(script.Calls().empty());
  EXPECT_FALSE(card.HoldsNewPin());
}

TEST_F(ZKAChipcardTest, ChangePinReportsAFailedVerifyAfterTheChange) {
  script.Expect("0024000310" + Hex("12345678") + Hex("87654321"), "", 0x63C2);
  EXPECT_EQ(Raise([&] { card.ChangePin(Text("12345678").Get(), Text("87654321").Get()); }).code,
            static_cast<HRESULT>(0x800463C2));
  EXPECT_FALSE(card.HoldsNewPin());

  // The change went through, so the card holds the new PIN whatever the VERIFY says.
  script.Expect("0024000310" + Hex("12345678") + Hex("87654321"), "")
      .Expect("0020000308" + Hex("87654321"), "", 0x63C2);
  EXPECT_EQ(Raise([&] { card.ChangePin(Text("12345678").Get(), Text("87654321").Get()); }).code,
            static_cast<HRESULT>(0x800463C2));
  EXPECT_TRUE(card.HoldsNewPin());
}

constexpr char kReaderChangePin[] =
    "26501B4269747465204B617274656E2D0A50494E2065696E676562656E20520701060000240003";

TEST_F(ZKAChipcardTest, ChangePinOnReaderOutcomes) {
  struct Case {
    const char* name;
    LONG sw;
    // Compared only when no error is expected; in the rows with an error code this column has no
    // effect.
    HRESULT result;
    HRESULT code;
    int line;
  };
  // Cancelling is no error and comes back as S_FALSE. The timeout 0x16400 raises RPC_E_TIMEOUT
  // here, while VerifyPin turns the same status into 0x8010006F.
  const Case cases[] = {
      {"changed", 0x9000, S_OK, S_OK, 0},
      {"cancelled", 0x16401, S_FALSE, S_OK, 0},
      {"timeout", 0x16400, S_OK, RPC_E_TIMEOUT, 806},
      {"locked", 0x63C0, S_OK, static_cast<HRESULT>(0x800463C0), 0},
  };
  script.EnableControl();
  EXPECT_EQ(std::string(kReaderChangePin).size(), 78u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.Expect("0022F301", "").ExpectReaderCommand(kReaderChangePin, c.sw);
    // E_FAIL is none of the expected results, so a call that leaves the variable untouched is
    // noticed.
    HRESULT result = E_FAIL;
    const Raised raised = Raise([&] { result = card.ChangePinOnReader(); });
    EXPECT_EQ(raised.code, c.code);
    EXPECT_EQ(raised.line, c.line);
    if (c.code == S_OK) {
      EXPECT_EQ(result, c.result);
    }
    if (c.code == RPC_E_TIMEOUT) {
      EXPECT_EQ(raised.description, MessageText(msg::kPinPadTimeout));
    }
  }
}

TEST_F(ZKAChipcardTest, ChangePinOnReaderPassesTheTerminalsError) {
  EXPECT_EQ(Raise([&] { card.ChangePinOnReader(); }).code, E_NOINTERFACE);
  script.EnableControl();
  script.Expect("0022F301", "").ExpectReaderCommandFailure(kReaderChangePin, {E_ABORT, u"Reader", u"weg"});
  const Raised raised = Raise([&] { card.ChangePinOnReader(); });
  EXPECT_EQ(raised.code, E_ABORT);
  EXPECT_EQ(raised.line, 801);
}

// The scripted terminal upper-cases what it expects; the lowercase Lc forms need the raw text.
class RecordingTerminal final : public IZEVCardTerminal {
public:
  // The commands exactly as sent, letter case included, in the order of the calls.
  std::vector<std::string> commands;
  // Answers for the coming commands, taken from the front. Once the queue is empty each command is
  // answered with 9000.
  std::deque<LONG> statusWords;

  // Only these two interfaces are offered, so a request for a keypad or control interface gets
  // E_NOINTERFACE and a null pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown || riid == IID_IZEVCardTerminal ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The counts are fixed because the terminal is a plain member of its channel. It lives as long
  // as the channel does, and Release must never delete it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenCT() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseCT() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestICC() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EjectICC() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR command, BSTR* response, LONG* sw) override {
    commands.push_back(Bstr(command).ToAnsi());
    // The response is an in-out value: an old string is freed before the new one replaces it. The
    // caller therefore has to pass either null or a valid BSTR, not an uninitialised pointer.
    if (*response)
      SysFreeString(*response);
    *response = SysAllocString(u"");
    *sw = statusWords.empty() ? 0x9000 : statusWords.front();
    if (!statusWords.empty())
      statusWords.pop_front();
    return S_OK;
  }
};

// Owns the terminal by value, so the channel has to outlive the card that was built on it.
class RecordingChannel final : public CardChannel {
public:
  RecordingTerminal terminal;
  IZEVCardTerminal& Terminal() override { return terminal; }
};

TEST(ZKAChipcardLcForms, ChangeReferenceDataAndDecipherWriteLcInLowercase) {
  RecordingChannel channel;
  ZKAChipcard card(channel);
  card.ChangePin(Text("12345").Get(), Text("654321").Get());
  ZKAChipcardTestSeam(card).KeyDataRead() = true;
  const std::string cryptogram10(20, 'A');
  card.DecryptSessionKey(134, Text(cryptogram10).Get());
  const std::string cryptogram254(508, 'B');
  card.DecryptSessionKey(134, Text(cryptogram254).Get());

  const std::vector<std::string> expected = {
      "002400030b" + Hex("12345") + Hex("654321"),
      "0020000306" + Hex("654321"),
      "00A4040C06D27600006601",
      "0022F301",
      "002241B80C95014084038003FF89021130",
      "002A80860b81" + cryptogram10 + "00",
      "00A4040C06D27600006601",
      "0022F301",
      "002241B80C95014084038003FF89021130",
      "002A8086ff81" + cryptogram254 + "00",
  };
  EXPECT_EQ(channel.terminal.commands, expected);
}

} // namespace
} // namespace zev::cards
