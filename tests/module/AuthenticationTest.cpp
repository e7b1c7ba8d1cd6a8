/*
 * Drives the module's login from the host's side, against a terminal that answers from a script. A
 * test queues the expected card commands with their answers before it calls Authenticate or
 * AuthenticateUI, then checks the result, the error information, whether the module still holds
 * its terminal and what IsAuthenticated says. A full login selects the card application, reads the
 * identification, verifies the PIN, reads keys and certificates and ends with the contact record.
 * Failures differ in what they leave behind: an unknown card or a refused PIN drops the terminal,
 * a cancelled keypad entry keeps it. The last tests start without a terminal, which the module
 * then seeks from the banking component.
 */
#include <gtest/gtest.h>

#include "SecurityModuleFixture.h"

namespace zev::test {
namespace {

using namespace orlanet;

constexpr const char* kSelectGD = "00A4040C09D27600007448420110";
constexpr const char* kSelectZKA = "00A4040C09D2760000254E500100";
// The places of the PIN digits hold F for the pin pad to fill; a typed PIN is sent inside the
// command instead, as in 241234FFFFFFFFFF.
constexpr const char* kKeypadVerify = "002000900826FFFFFFFFFFFFFF";

class AuthenticationTest : public SecurityModuleTest {
protected:
  // The setting is text and not a number: the tests turn the keypad on with "1", while "0", "yes"
  // and "1 " leave it off.
  void SetKeypadSetting(const char16_t* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string text(value);
    // The size is in bytes and includes the terminating zero: "1" takes (1 + 1) * 2 = 4.
    RegSetValueExW(key, u"CardReaderClass2", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
  }
  HRESULT AuthenticateUI(const char16_t* mediaId = u"1") {
    Bstr id(mediaId);
    return security->AuthenticateUI(id.Get());
  }
  // get_CardTerminal hands out a counted reference, which is given back at once. After that the
  // pointer is only compared with null and never followed.
  bool HasTerminal() {
    IZEVCardTerminal* current = nullptr;
    EXPECT_EQ(cardTerminal->get_CardTerminal(&current), S_OK);
    if (current)
      current->Release();
    return current != nullptr;
  }
  std::u16string IsAuthenticated() {
    std::u16string value;
    Parameter(u"IsAuthenticated", value);
    return value;
  }
};

// Null means that no PIN was given. The call is refused before the running authentication is
// touched, so there is no eject and IsAuthenticated stays 1.
TEST_F(AuthenticationTest, NullPinIsRefusedAndLeavesAnAuthenticationAlone) {
  ExpectOrlanetLogin();
  ASSERT_EQ(Login(), S_OK);
  EXPECT_EQ(Login(nullptr), E_NOTIMPL);
  EXPECT_EQ(IsAuthenticated(), u"1");
  EXPECT_EQ(terminal->CountOf("EjectICC"), 0);
}

// Empty is not null: a PIN block with length 0 (20, then F digits) is sent to the card, where
// "1234" would give 241234 and F digits.
TEST_F(AuthenticationTest, EmptyPinGoesToTheCard) {
  ExpectOrlanetLogin("002000100820FFFFFFFFFFFFFF");
  EXPECT_EQ(Login(u""), S_OK);
}

// The digits at the start of the media ID choose the contact record: "3" gives 3, "2a" gives 2,
// and "x", which has none, gives 0.
TEST_F(AuthenticationTest, ContactSelectionBySecurityMediaId) {
  struct {
    const char* name;
    const char16_t* id;
    int record;
    const char16_t* contactIndex;
  } cases[] = {{"Three", u"3", 3, u"3"}, {"NoDigits", u"x", 0, u"0"}, {"DigitsThenText", u"2a", 2, u"2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOrlanetLogin("0020001008241234FFFFFFFFFF", Record(), c.record);
    EXPECT_EQ(Login(u"1234", c.id), S_OK);
    std::u16string value;
    Parameter(u"ContactIndex", value);
    EXPECT_EQ(value, c.contactIndex);
  }
  // Three logins but two ejects: a login first ejects the card of the one before it, and the first
  // has none to eject.
  EXPECT_EQ(terminal->CountOf("EjectICC"), 2);
}

// Without an ID the records are read from 1 upwards. Record(0x01) is passed over here and the
// second one taken, so the index ends at 2.
TEST_F(AuthenticationTest, EmptySecurityMediaIdTakesTheDefaultContact) {
  terminal->Expect("00A4040C09D27600006748420100", "")
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", "0123456789ABCDEF01234567")
      .Expect("0020001008241234FFFFFFFFFF", "");
  ExpectKeysAndCertificates();
  terminal->Expect("00B2019400", crypto::BytesToHex(Record(0x01)))
      .Expect("00B2029400", crypto::BytesToHex(Record()));
  EXPECT_EQ(Login(u"1234", u""), S_OK);
  std::u16string value;
  Parameter(u"ContactIndex", value);
  EXPECT_EQ(value, u"2");
}

// 6A82 (not found) answers the three selections in turn, so no card kind is left to try.
TEST_F(AuthenticationTest, UnknownCardDropsTheTerminal) {
  terminal->Expect("00A4040C09D27600006748420100", "", 0x6A82)
      .Expect(kSelectGD, "", 0x6A82)
      .Expect(kSelectZKA, "", 0x6A82);
  HostResult result = Observe(Login());
  EXPECT_EQ(result.hr, E_FAIL);
  EXPECT_EQ(result.description, u"Unbekannte Chipkarte");
  EXPECT_EQ(result.source, kProgId);
  EXPECT_FALSE(HasTerminal());
  EXPECT_EQ(IsAuthenticated(), u"0");
}

// Logs in once first, so that the refused PIN has an authentication to end. The status 63C1 shows
// twice in the result: as the low word of the HRESULT and, by its last digit, as the remaining try
// at the end of the description.
TEST_F(AuthenticationTest, CardErrorDuringLoginEndsUnauthenticatedWithoutTerminal) {
  ExpectOrlanetLogin();
  ASSERT_EQ(Login(), S_OK);
  terminal->Expect("00A4040C09D27600006748420100", "")
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", "0123456789ABCDEF01234567")
      .Expect("0020001008241234FFFFFFFFFF", "", 0x63C1);
  HostResult result = Observe(Login());
  EXPECT_EQ(result.hr, static_cast<HRESULT>(0x800463C1));
  EXPECT_EQ(result.description, std::u16string(kMessage12Prefix) + u"1");
  EXPECT_EQ(terminal->CountOf("EjectICC"), 1);
  EXPECT_FALSE(HasTerminal());
  EXPECT_EQ(IsAuthenticated(), u"0");
}

// The answer starts with U+0130, whose low byte 0x30 is the digit 0. Cutting characters down to
// eight bits would let it pass as 24 valid hex digits, so the check has to look at the whole
// character.
TEST_F(AuthenticationTest, IdentificationThatIsNotHexIsACardError) {
  terminal->Expect("00A4040C09D27600006748420100", "")
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", u"\u0130123456789ABCDEF01234567");
  HostResult result = Observe(Login());
  EXPECT_EQ(result.hr, E_FAIL);
  EXPECT_EQ(result.description, kMessage3);
  EXPECT_EQ(IsAuthenticated(), u"0");
}

// This failure of the verify call still counts as a login: the host gets the error code with
// message 5, yet IsAuthenticated is 1 and the terminal stays. Keys and certificates are not read;
// the contact record is.
TEST_F(AuthenticationTest, TransportPinOrTimeoutAuthenticatesAndReportsMessage5) {
  terminal->Expect("00A4040C09D27600006748420100", "")
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", "0123456789ABCDEF01234567")
      .ExpectFailure("0020001008241234FFFFFFFFFF",
                     {static_cast<HRESULT>(0x8010006F), u"Kartenleser", u"abgebrochen"})
      .Expect("00B2019400", crypto::BytesToHex(Record()));
  HostResult result = Observe(Login());
  EXPECT_EQ(result.hr, static_cast<HRESULT>(0x8010006F));
  EXPECT_EQ(result.description, kMessage5);
  EXPECT_EQ(IsAuthenticated(), u"1");
  EXPECT_TRUE(HasTerminal());
}

// The null entry has to come first, because it stands for a missing value and the later entries
// write one. The refusal comes before any terminal call, so the terminal is kept.
TEST_F(AuthenticationTest, AuthenticateUIWithoutTheKeypadSettingNeedsAPin) {
  for (const char16_t* setting : {static_cast<const char16_t*>(nullptr), u"0", u"yes", u"1 "}) {
    if (setting)
      SetKeypadSetting(setting);
    EXPECT_EQ(AuthenticateUI(), E_NOTIMPL);
  }
  EXPECT_TRUE(terminal->Calls().empty());
  EXPECT_TRUE(HasTerminal());
}

// Covers three ways of having no pin pad: the terminal as the fixture sets it up, a pad that
// answers false, and an interface query that yields a null pointer.
TEST_F(AuthenticationTest, KeypadModeNeedsAPinPad) {
  SetKeypadSetting(u"1");
  EXPECT_EQ(AuthenticateUI(), E_NOTIMPL);
  EXPECT_FALSE(HasTerminal());

  ComPtr<ScriptedTerminal> withoutPad = ScriptedTerminal::Create();
  withoutPad->EnablePinPad(VARIANT_FALSE);
  ComPtr<ScriptedTerminal> nullPad = ScriptedTerminal::Create();
  nullPad->AnswerPinPadQueryWithNull();
  for (ScriptedTerminal* candidate : {withoutPad.Get(), nullPad.Get()}) {
    // Needed in each round, because the refusal before it dropped the terminal.
    cardTerminal->put_CardTerminal(candidate);
    EXPECT_EQ(AuthenticateUI(), E_NOTIMPL);
    EXPECT_EQ(candidate->CountOf("RequestICC"), 0);
  }
}

// A login with a typed PIN has to get past the null pointer without calling HasPinPad through it.
TEST_F(AuthenticationTest, PinPadQueryAnsweringNullIsNoPinPadForATypedPin) {
  terminal->AnswerPinPadQueryWithNull();
  ExpectOrlanetLogin();
  EXPECT_EQ(Login(), S_OK);
  EXPECT_EQ(terminal->CountOf("HasPinPad"), 0);
}

// The failing eject belongs to the previous session and does not spoil the new login. The error
// object it leaves on the thread has to be cleared, or the host would find a description after
// S_OK.
TEST_F(AuthenticationTest, FailedEjectLeavesNoErrorInformation) {
  ExpectOrlanetLogin();
  ASSERT_EQ(Login(), S_OK);
  terminal->FailEjectICC({E_FAIL, u"ScriptedTerminal", u"Auswurf fehlgeschlagen"});
  ExpectOrlanetLogin();
  HostResult result = Observe(Login());
  EXPECT_EQ(result.hr, S_OK);
  EXPECT_FALSE(result.hasErrorInfo);
  EXPECT_EQ(result.description, u"");
  EXPECT_EQ(terminal->CountOf("EjectICC"), 1);
}

// S_FALSE from Prepare is handed to the host as it is. The card has not been requested by then,
// and the terminal stays for another attempt.
TEST_F(AuthenticationTest, PrepareAnsweringFalseStopsBeforeTheCardIsRequested) {
  SetKeypadSetting(u"1");
  terminal->EnablePinPad();
  terminal->EnablePrepare(S_FALSE);
  EXPECT_EQ(AuthenticateUI(), S_FALSE);
  EXPECT_EQ(terminal->CountOf("Prepare"), 1);
  EXPECT_EQ(terminal->CountOf("RequestICC"), 0);
  EXPECT_TRUE(HasTerminal());
}

// The first round ends with 0x16401 from the pad in place of 0x9000: the host gets S_FALSE and no
// authentication. As the terminal is kept, the second round logs in without handing it in again.
TEST_F(AuthenticationTest, KeypadLoginAndCancelledEntry) {
  SetKeypadSetting(u"1");
  terminal->EnablePinPad();
  terminal->EnablePrepare(S_OK);
  terminal->Expect("00A4040C09D27600006748420100", "")
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", "0123456789ABCDEF01234567")
      .ExpectSecureVerify(kKeypadVerify, 7, 0, 0, 0x16401);
  EXPECT_EQ(AuthenticateUI(), S_FALSE);
  EXPECT_EQ(IsAuthenticated(), u"0");
  EXPECT_TRUE(HasTerminal());

  terminal->Expect("00A4040C09D27600006748420100", "")
      .Expect("00A4000C023F00", "")
      .Expect("00A4000C022F02", "")
      .Expect("00B000000C", "0123456789ABCDEF01234567")
      .ExpectSecureVerify(kKeypadVerify, 7, 0, 0, 0x9000);
  ExpectKeysAndCertificates();
  terminal->Expect("00B2019400", crypto::BytesToHex(Record()));
  EXPECT_EQ(AuthenticateUI(), S_OK);
  EXPECT_EQ(IsAuthenticated(), u"1");
}

// The closed terminal is opened once, while the card is requested anew for each login.
TEST_F(AuthenticationTest, ClosedTerminalIsOpenedAndAnOpenOneIsNot) {
  terminal->SetState(zevCTClosed);
  ExpectOrlanetLogin();
  ASSERT_EQ(Login(), S_OK);
  ExpectOrlanetLogin();
  ASSERT_EQ(Login(), S_OK);
  EXPECT_EQ(terminal->CountOf("OpenCT"), 1);
  EXPECT_EQ(terminal->CountOf("RequestICC"), 2);
}

// The banking component as the sibling provides it: hands out the terminal it was given.
class Banking final : public IZEVBanking, public IClassFactory {
public:
  explicit Banking(IZEVCardTerminal* terminal) : terminal_(terminal) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // IUnknown is answered through the class factory base, so that the identity pointer is the
    // same for both interfaces.
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
    } else if (riid == IID_IZEVBanking) {
      *ppv = static_cast<IZEVBanking*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Never deletes: the object lives on the test's stack, and the count is there to be compared.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    ++created;
    // The factory is its own product, so created counts calls and not objects. QueryInterface adds
    // the caller's reference.
    return outer ? CLASS_E_NOAGGREGATION : QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCardTerminal(IZEVCardTerminal** ppTerminal) override {
    // The caller gets a reference of its own, as COM requires for an out parameter; terminal_
    // itself is a plain pointer that the fixture keeps alive.
    terminal_->AddRef();
    *ppTerminal = terminal_;
    return S_OK;
  }
  ULONG references = 1;
  int created = 0;

private:
  IZEVCardTerminal* terminal_;
};

TEST_F(AuthenticationTest, WithoutTerminalTheBankingComponentHandsOneOut) {
  cardTerminal->put_CardTerminal(nullptr);
  // Two steps lead to the component: the registry turns the ProgID into a CLSID, and the class
  // object registered below answers for that CLSID. Both have to be in place before the login.
  WriteClassesValue(u"Sorvent.ZEVBanking.1\\CLSID", GuidText(CLSID_ZEVBanking));
  Banking banking(terminal.Get());
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_ZEVBanking, static_cast<IClassFactory*>(&banking),
                                  CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The registration may hold references too, so the baseline is read after it. The login has to
  // give back as many as it takes.
  ULONG registeredReferences = banking.references;
  ExpectOrlanetLogin();
  EXPECT_EQ(Login(), S_OK);
  EXPECT_EQ(banking.created, 1);
  EXPECT_EQ(banking.references, registeredReferences);
  IZEVCardTerminal* current = nullptr;
  ASSERT_EQ(cardTerminal->get_CardTerminal(&current), S_OK);
  EXPECT_EQ(current, static_cast<IZEVCardTerminal*>(terminal.Get()));
  if (current)
    current->Release();
  // The class object is a local of this test, so its registration has to end before it goes out of
  // scope.
  CoRevokeClassObject(cookie);
}

// With no registry entry for the ProgID, the lookup itself fails. The description names the
// component that was sought, while the source is still the module's own ProgID.
TEST_F(AuthenticationTest, UnregisteredBankingComponentIsReportedByItsProgId) {
  cardTerminal->put_CardTerminal(nullptr);
  HostResult result = Observe(Login());
  EXPECT_TRUE(FAILED(result.hr));
  EXPECT_EQ(result.description, u"Error getting ProgID for: Sorvent.ZEVBanking.1\r\n");
  EXPECT_EQ(result.source, kProgId);
}

} // namespace
} // namespace zev::test
