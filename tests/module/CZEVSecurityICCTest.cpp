#include <gtest/gtest.h>

#include <functional>

#include "SecurityModuleFixture.h"
#include "module/ModuleLock.h"

namespace zev::test {
namespace {

using namespace orlanet;

class CZEVSecurityICCTest : public SecurityModuleTest {
protected:
  // Logged in on contact 1 of an Orlanet card (key 129 missing, 134 active, 145 present, 150 missing).
  void LogIn(const Bytes& record = Record()) {
    // The login steps must be queued before Login runs, because the terminal answers from its
    // script. The record passed in is what later parameter reads and record writes build on, so
    // tests alter its bytes before calling LogIn.
    ExpectOrlanetLogin("0020001008241234FFFFFFFFFF", record);
    // ASSERT_EQ needs a function that returns void, and on failure it leaves just this helper, not
    // the calling test.
    ASSERT_EQ(Login(), S_OK);
  }
  // The byte before the final 00 is the key number: 0x91 is 145 and 0x96 is 150. Login does not
  // read these keys, so a test queues them after LogIn and before its first call that needs key
  // data.
  void ExpectKeyLoading() {
    terminal->Expect("80F09C00019100", PublicKeyAnswer(Bytes(96, 0x77)))
        .Expect("80F09C00019600", PublicKeyAnswer(Bytes(96, 0x66)));
  }
  // Builds the expected text from the same exception class for the same code, so the comparison
  // does not depend on the language of the system's messages.
  std::u16string ExpectedSystemText(HRESULT hr) {
    BSTR text = svCOM::Exception(hr).GetDescription();
    return Take(text);
  }
};

// Before login the object answers what it knows without a card and fails with E_UNEXPECTED for
// what has to come from one. An unknown name is no error: it gives S_OK and no string. Names are
// case-sensitive, so the lower-case spelling counts as unknown.
TEST_F(CZEVSecurityICCTest, ParametersBeforeAuthentication) {
  struct {
    const char16_t* name;
    HRESULT hr;
    const char16_t* value; // null: no string
  } cases[] = {
      {u"SecurityProcedureCode", S_OK, u"RDH"},
      {u"IsAuthenticated", S_OK, u"0"},
      {u"IsUniqueSignatureID", S_OK, u"1"},
      {u"CanChangePassphrase", S_OK, u"1"},
      {u"NoSuchName", S_OK, nullptr},
      {u"securityprocedurecode", S_OK, nullptr},
      {u"ContactIndex", E_UNEXPECTED, nullptr},
      {u"SignatureID", E_UNEXPECTED, nullptr},
      {u"ContactCapacity", E_UNEXPECTED, nullptr},
      {u"CountryCode", E_UNEXPECTED, nullptr},
      {u"XML", E_UNEXPECTED, nullptr},
  };
  for (const auto& c : cases) {
    // Narrows each UTF-16 unit to a char for the trace text, which works because the names in the
    // table are plain ASCII.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    std::u16string value;
    // Starts as true so that the rows without a string pass only if the call reports the null
    // itself.
    bool present = true;
    HostResult result = Parameter(c.name, value, &present);
    EXPECT_EQ(result.hr, c.hr);
    EXPECT_EQ(present, c.value != nullptr);
    if (c.value) {
      EXPECT_EQ(value, c.value);
    }
    if (FAILED(c.hr)) {
      EXPECT_EQ(result.description, kMessage2);
      EXPECT_EQ(result.source, kProgId);
    } else {
      // A successful call must leave no error object behind, even right after a row that failed.
      EXPECT_FALSE(result.hasErrorInfo);
    }
  }
}

TEST_F(CZEVSecurityICCTest, EmptyParameterNameIsABadArgumentWithTheSystemText) {
  std::u16string value;
  // The cast gives both list elements the type const char16_t*; a bare nullptr would have a type
  // of its own and the list type could not be deduced.
  for (const char16_t* name : {u"", static_cast<const char16_t*>(nullptr)}) {
    HostResult result = Parameter(name, value);
    EXPECT_EQ(result.hr, E_INVALIDARG);
    EXPECT_EQ(result.source, kProgId);
    EXPECT_EQ(result.description, ExpectedSystemText(E_INVALIDARG));
    // Without this check, two empty texts would compare equal above and hide a missing system
    // message.
    EXPECT_FALSE(result.description.empty());
  }
}

// The login check comes before the argument checks. A two-digit session key or a null digest would
// give E_INVALIDARG after login, and GeneratePrivateKey with an unsuitable key E_NOTIMPL, but here
// each call answers E_UNEXPECTED.
TEST_F(CZEVSecurityICCTest, EveryOperationOnTheCardNeedsAuthenticationWhateverItsArguments) {
  // Any non-null address will do as a start value; it is not dereferenced. The null found after
  // the loop must therefore have been written by the calls.
  BSTR out = reinterpret_cast<BSTR>(&out);
  VARIANT_BOOL good = VARIANT_TRUE;
  Bstr shortKey(u"00"), name(u"NoSuchName"), pin(u"5678");
  // The lambdas delay each call until the loop runs it, so its error details are read directly
  // afterwards and under its own trace name.
  const std::pair<const char*, std::function<HRESULT()>> calls[] = {
      {"put_Parameter", [&] { return security->put_Parameter(name.Get(), nullptr); }},
      {"EncryptSessionKey", [&] { return security->EncryptSessionKey(134, shortKey.Get(), &out); }},
      {"DecryptSessionKey", [&] { return security->DecryptSessionKey(1, shortKey.Get(), &out); }},
      {"SignMessageDigest", [&] { return security->SignMessageDigest(129, nullptr, &out); }},
      {"VerifySignature", [&] { return security->VerifySignature(145, nullptr, nullptr, &good); }},
      {"ImportPublicKey", [&] { return security->ImportPublicKey(145, 1, 1, nullptr, 0, nullptr); }},
      {"get_KeyAttribute", [&] { return security->get_KeyAttribute(129, 1, &out); }},
      {"GeneratePrivateKey", [&] { return security->GeneratePrivateKey(129); }},
      {"ActivateKey", [&] { return security->ActivateKey(129); }},
      {"EraseKey", [&] { return security->EraseKey(129); }},
      {"DeactivateKey", [&] { return security->DeactivateKey(129); }},
      {"ChangePassphrase", [&] { return security->ChangePassphrase(pin.Get()); }},
  };
  for (const auto& [callName, call] : calls) {
    SCOPED_TRACE(callName);
    HostResult result = Observe(call());
    EXPECT_EQ(result.hr, E_UNEXPECTED);
    EXPECT_EQ(result.description, kMessage2);
    EXPECT_EQ(result.source, kProgId);
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(good, VARIANT_FALSE);
  // The refusals are decided inside the module: not one call reaches the terminal.
  EXPECT_TRUE(terminal->Calls().empty());
}

// Each row breaks one rule for a logged-in host. A malformed argument or an unknown key number
// gives E_INVALIDARG with the system's text; a known key asked for an operation it does not serve
// gives E_NOTIMPL with kMessage9.
TEST_F(CZEVSecurityICCTest, ArgumentChecksAfterAuthentication) {
  LogIn();
  // A session key is 16 bytes, so 32 hex digits are right, and 31 and 33 test both sides of that
  // length.
  Bstr key31(std::u16string(31, u'0')), key32(std::u16string(32, u'0')), key33(std::u16string(33, u'0'));
  // A digest is 20 bytes, written as 40 hex digits.
  Bstr digest39(std::u16string(39, u'0')), digest40(std::u16string(40, u'0')), modulus(u"C0FFEE");
  // Byte data that is no hex of whole bytes: letters beyond F, an odd digit count, a unit whose
  // low byte is a digit.
  Bstr keyNoHex(u"GG11" + std::u16string(28, u'0')), digestNoHex(u"ZZ" + std::u16string(38, u'0'));
  // U+0130 cut to its low byte is 0x30, the digit 0. With 39 zeros behind it the string has the
  // valid length of 40, so only a check of the whole 16-bit unit refuses it.
  Bstr digestWide(u"\u0130" + std::u16string(39, u'0')), odd(u"ABC"), noHex(u"ZZZZ");
  // A marker address that no call would return, used to tell an output that was not written from
  // one set to null.
  BSTR const kUntouched = reinterpret_cast<BSTR>(&key31);
  BSTR out = kUntouched;
  VARIANT_BOOL good = VARIANT_TRUE;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT hr;
    const char16_t* description; // null: the system's text
  };
  // Keys 150, 134, 129 and 145 are the ones that encrypt, decrypt, sign and verify. VerifyWith150
  // passes a null signature and still gets E_NOTIMPL, so the key number is judged before the
  // signature.
  const Case cases[] = {
      {"SessionKey31", [&] { return security->EncryptSessionKey(150, key31.Get(), &out); }, E_INVALIDARG,
       nullptr},
      {"SessionKey33", [&] { return security->EncryptSessionKey(150, key33.Get(), &out); }, E_INVALIDARG,
       nullptr},
      {"SessionKeyNull", [&] { return security->EncryptSessionKey(150, nullptr, &out); }, E_INVALIDARG,
       nullptr},
      {"EncryptWith134", [&] { return security->EncryptSessionKey(134, key32.Get(), &out); }, E_NOTIMPL,
       kMessage9},
      {"DecryptWith129", [&] { return security->DecryptSessionKey(129, key32.Get(), &out); }, E_NOTIMPL,
       kMessage9},
      {"Digest39", [&] { return security->SignMessageDigest(129, digest39.Get(), &out); }, E_INVALIDARG,
       nullptr},
      {"SignWith134", [&] { return security->SignMessageDigest(134, digest40.Get(), &out); }, E_NOTIMPL,
       kMessage9},
      {"VerifyDigest39", [&] { return security->VerifySignature(145, digest39.Get(), nullptr, &good); },
       E_INVALIDARG, nullptr},
      {"VerifyWith150", [&] { return security->VerifySignature(150, digest40.Get(), nullptr, &good); },
       E_NOTIMPL, kMessage9},
      {"ImportInto129", [&] { return security->ImportPublicKey(129, 1, 1, modulus.Get(), 0, nullptr); },
       E_NOTIMPL, kMessage9},
      {"ImportNumber1000", [&] { return security->ImportPublicKey(145, 1000, 1, modulus.Get(), 0, nullptr); },
       E_INVALIDARG, nullptr},
      {"ImportVersion1000",
       [&] { return security->ImportPublicKey(150, 1, 1000, modulus.Get(), 0, nullptr); }, E_INVALIDARG,
       nullptr},
      {"ImportNullModulus", [&] { return security->ImportPublicKey(150, 1, 1, nullptr, 0, nullptr); },
       E_INVALIDARG, nullptr},
      {"SessionKeyNoHex", [&] { return security->EncryptSessionKey(150, keyNoHex.Get(), &out); },
       E_INVALIDARG, nullptr},
      {"CryptogramNoHex", [&] { return security->DecryptSessionKey(134, noHex.Get(), &out); }, E_INVALIDARG,
       nullptr},
      {"CryptogramOdd", [&] { return security->DecryptSessionKey(134, odd.Get(), &out); }, E_INVALIDARG,
       nullptr},
      {"DigestNoHex", [&] { return security->SignMessageDigest(129, digestNoHex.Get(), &out); }, E_INVALIDARG,
       nullptr},
      {"VerifyDigestWide",
       [&] { return security->VerifySignature(145, digestWide.Get(), modulus.Get(), &good); }, E_INVALIDARG,
       nullptr},
      {"VerifySignatureOdd", [&] { return security->VerifySignature(145, digest40.Get(), odd.Get(), &good); },
       E_INVALIDARG, nullptr},
      {"ImportModulusNoHex", [&] { return security->ImportPublicKey(150, 1, 1, noHex.Get(), 0, nullptr); },
       E_INVALIDARG, nullptr},
      {"ImportModulusOdd", [&] { return security->ImportPublicKey(150, 1, 1, odd.Get(), 0, nullptr); },
       E_INVALIDARG, nullptr},
      {"ImportCertificateNoHex",
       [&] { return security->ImportPublicKey(150, 1, 1, modulus.Get(), 3, noHex.Get()); }, E_INVALIDARG,
       nullptr},
      {"GenerateFor145", [&] { return security->GeneratePrivateKey(145); }, E_NOTIMPL, kMessage9},
      {"AttributeOfKey200", [&] { return security->get_KeyAttribute(200, 1, &out); }, E_INVALIDARG, nullptr},
      {"EraseKey200", [&] { return security->EraseKey(200); }, E_INVALIDARG, nullptr},
      {"DeactivateKey200", [&] { return security->DeactivateKey(200); }, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs are reset in each pass; otherwise a null or false left by one row would satisfy
    // the checks of the next.
    out = kUntouched;
    good = VARIANT_TRUE;
    HostResult result = Observe(c.call());
    EXPECT_EQ(result.hr, c.hr);
    EXPECT_EQ(result.description, c.description ? std::u16string(c.description) : ExpectedSystemText(c.hr));
    EXPECT_EQ(result.source, kProgId);
    // Out-parameters the call has are null (or false) on failure.
    EXPECT_TRUE(out == kUntouched || out == nullptr);
    // Rows whose name starts with "Verify" must have set the flag to false; the others do not take
    // it, so it stays true. A new row that calls VerifySignature needs that prefix, or its flag is
    // not checked.
    EXPECT_TRUE(good == VARIANT_TRUE ? std::string(c.name).rfind("Verify", 0) != 0 : good == VARIANT_FALSE);
  }
  EXPECT_TRUE(terminal->VerifyAllConsumed());
}

TEST_F(CZEVSecurityICCTest, ParametersAfterAuthentication) {
  Bytes record = Record();
  // Nine blanks at offset 170 stand for an unset field, and CustomerID then comes back as no
  // string, not as a string of spaces.
  Put(record, 170, "         ");
  LogIn(record);
  // CanChangePassphrase was 1 before login and is 0 here, because the answer now depends on the
  // card found.
  struct {
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"ContactCapacity", u"5"},
      {u"ContactIndex", u"1"},
      {u"CustomerSystemStatus", u"1"},
      {u"CanChangePassphrase", u"0"},
      {u"CID", u"0123456789ABCDEF01234567"},
      {u"CustomerID", nullptr},
      {u"CommunicationsAddressSuffix", u"3000"},
      {u"SecurityProcedureVersion", u"1"},
      {u"IsAuthenticated", u"1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    std::u16string value;
    bool present = false;
    EXPECT_EQ(Parameter(c.name, value, &present).hr, S_OK);
    EXPECT_EQ(present, c.value != nullptr);
    if (c.value) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST_F(CZEVSecurityICCTest, PutParameterWritesOnlyRealChanges) {
  Bytes record = Record();
  // The stored code is upper case and padded with a blank. Writing "abc1234" must count as the
  // same value, so case and padding are ignored in the comparison.
  Put(record, 3, "ABC1234 ");
  LogIn(record);
  std::size_t sent = terminal->Commands().size();
  EXPECT_EQ(PutParameter(u"BankCode", u"abc1234").hr, S_OK);
  // Unknown names are accepted and dropped, and "bankcode" is unknown because of its case. Only
  // the empty name is an error.
  EXPECT_EQ(PutParameter(u"NoSuchName", u"x").hr, S_OK);
  EXPECT_EQ(PutParameter(u"bankcode", u"x").hr, S_OK);
  EXPECT_EQ(PutParameter(u"", u"x").hr, E_INVALIDARG);
  EXPECT_EQ(terminal->PendingSteps(), 0u);
  EXPECT_EQ(terminal->Commands().size(), sent);
}

TEST_F(CZEVSecurityICCTest, RefusedContactValueIsNotKept) {
  LogIn();
  // Four digits do not fit the country code. The write fails before any command is sent, and the
  // earlier 280 stays readable.
  HostResult result = PutParameter(u"CountryCode", u"2800");
  EXPECT_EQ(result.hr, DISP_E_OVERFLOW);
  std::u16string value;
  Parameter(u"CountryCode", value);
  EXPECT_EQ(value, u"280");
  Bytes record = Record();
  Put(record, 3, "99");
  // "99" at offset 3 and 28 blanks from offset 5 fill bytes 3 to 32, so nothing of a longer old
  // value remains. The full 200-byte record (length C8) is written, which also proves that the
  // refused country code did not slip into it.
  Put(record, 5, std::string(28, ' '));
  terminal->Expect("00DC0194C8" + crypto::BytesToHex(record), "");
  EXPECT_EQ(PutParameter(u"BankCode", u"99").hr, S_OK);
}

TEST_F(CZEVSecurityICCTest, ContactIndexParameterSelectsTheRecordAndReloadsKeys) {
  LogIn();
  terminal->Expect("00B2039400", crypto::BytesToHex(Record(0x01, '4', '2')));
  // Only the leading digits count: "3rd" selects contact 3, and the read command queued above
  // carries record number 03.
  EXPECT_EQ(PutParameter(u"ContactIndex", u"3rd").hr, S_OK);
  std::u16string value;
  Parameter(u"ContactIndex", value);
  EXPECT_EQ(value, u"3");
  // Each contact has its own bank keys on the card, numbered upwards from the first: 145 + 2 is
  // 147 (0x93) and 150 + 2 is 152 (0x98). The host goes on using 145 and 150, and the first key
  // access after the switch triggers the reads.
  terminal->Expect("80F09C00019300", PublicKeyAnswer(Bytes(96, 0x77)))
      .Expect("80F09C00019800", PublicKeyAnswer(Bytes(96, 0x66)));
  BSTR out = nullptr;
  EXPECT_EQ(security->get_KeyAttribute(145, 1, &out), S_OK);
  EXPECT_EQ(Take(out), u"7");
}

TEST_F(CZEVSecurityICCTest, KeyStateOperations) {
  LogIn();
  ExpectKeyLoading();
  Bstr digest(std::u16string(40, u'1'));
  BSTR out = nullptr;
  // Key 129 can sign but is missing in this record, so the error is about key state (kMessage10),
  // not about the argument.
  HostResult missing = Observe(security->SignMessageDigest(129, digest.Get(), &out));
  EXPECT_EQ(missing.hr, E_UNEXPECTED);
  EXPECT_EQ(missing.description, kMessage10);
  EXPECT_EQ(out, nullptr);

  EXPECT_EQ(security->DeactivateKey(145), S_OK); // state 7: nothing written
  Bytes record = Record();
  // Deactivating the active key 134 changes one byte of the record, its state at offset 162, to 6.
  record[162] = 0x06;
  terminal->Expect("00DC0194C8" + crypto::BytesToHex(record), "");
  EXPECT_EQ(security->DeactivateKey(134), S_OK);
  // The same record is changed further, so the second write must still carry the 6 at offset 162:
  // the module keeps its copy up to date between writes. Erasing 145 sets its state at offset 155
  // to 8.
  record[155] = 0x08;
  terminal->Expect("00DC0194C8" + crypto::BytesToHex(record), "");
  EXPECT_EQ(security->EraseKey(145), S_OK);
  EXPECT_EQ(security->get_KeyAttribute(145, 1, &out), S_OK);
  EXPECT_EQ(Take(out), u"8");
  // These attributes have no value for key 134; that is reported as S_OK with a null string, not
  // as an error.
  for (LONG attribute : {2, 3, 4, 5, 9, 11}) {
    EXPECT_EQ(security->get_KeyAttribute(134, attribute, &out), S_OK);
    EXPECT_EQ(out, nullptr) << attribute;
  }
  EXPECT_TRUE(terminal->VerifyAllConsumed());
}

TEST_F(CZEVSecurityICCTest, CardStatusWordAndTerminalErrorsReachTheHost) {
  LogIn();
  terminal->Expect("00B2018400", "", 0x6982);
  std::u16string value;
  HostResult status = Parameter(u"SignatureID", value);
  // The card's status word becomes the low half of the result: 0x80040000 + 0x6982 gives
  // 0x80046982.
  EXPECT_EQ(status.hr, static_cast<HRESULT>(0x80046982));
  EXPECT_EQ(status.description, kMessage3);
  EXPECT_EQ(status.source, kProgId);

  terminal->ExpectFailure("00B2018400",
                          {static_cast<HRESULT>(0x80100069), u"Kartenleser", u"Karte entfernt"});
  // The failed read was not remembered, so the same command goes out again. This time the terminal
  // itself fails, and its code, source and text reach the host unchanged.
  HostResult failure = Parameter(u"SignatureID", value);
  EXPECT_EQ(failure.hr, static_cast<HRESULT>(0x80100069));
  EXPECT_EQ(failure.description, u"Karte entfernt");
  EXPECT_EQ(failure.source, u"Kartenleser");

  HostResult next = Parameter(u"IsAuthenticated", value);
  EXPECT_EQ(next.hr, S_OK);
  EXPECT_FALSE(next.hasErrorInfo);
}

// A PIN passed as text and a null one, meaning entry on the reader, are both refused on this card,
// each with its own message.
TEST_F(CZEVSecurityICCTest, ChangePassphraseOnAnOrlanetCard) {
  LogIn();
  Bstr newPin(u"5678");
  HostResult typed = Observe(security->ChangePassphrase(newPin.Get()));
  EXPECT_EQ(typed.hr, E_NOTIMPL);
  EXPECT_EQ(typed.description, kMessage14);
  HostResult onReader = Observe(security->ChangePassphrase(nullptr));
  EXPECT_EQ(onReader.hr, E_NOTIMPL);
  EXPECT_EQ(onReader.description, kMessage15);
}

TEST_F(CZEVSecurityICCTest, ChangePassphraseWithoutACardRequestsAndDetectsIt) {
  // A null PIN is allowed before login, so the module requests the card and sends this SELECT to
  // learn its type before it refuses. With a PIN as text it would stop at the missing login.
  terminal->Expect("00A4040C09D27600006748420100", "");
  HostResult result = Observe(security->ChangePassphrase(nullptr));
  EXPECT_EQ(result.hr, E_NOTIMPL);
  EXPECT_EQ(result.description, kMessage15);
  EXPECT_EQ(terminal->CountOf("RequestICC"), 1);
}

TEST_F(CZEVSecurityICCTest, NoTerminalForACardCommand) {
  LogIn();
  // Taking the terminal away does not end the login: what needs a command fails, while
  // IsAuthenticated is still answered as 1.
  ASSERT_EQ(cardTerminal->put_CardTerminal(nullptr), S_OK);
  std::u16string value;
  HostResult result = Parameter(u"SignatureID", value);
  EXPECT_EQ(result.hr, E_UNEXPECTED);
  EXPECT_EQ(result.description, kMessage3);
  EXPECT_EQ(Parameter(u"IsAuthenticated", value).hr, S_OK);
  EXPECT_EQ(value, u"1");
}

TEST_F(CZEVSecurityICCTest, InterfacesShareOneIdentityAndOthersAreRefused) {
  ComPtr<IUnknown> unknown;
  ComPtr<IZEVSecurity> first;
  ComPtr<IZEVSecurity2> second;
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(security.As(IID_IUnknown, unknown), S_OK);
  ASSERT_EQ(security.As(IID_IZEVSecurity, first), S_OK);
  ASSERT_EQ(security.As(IID_IZEVSecurity2, second), S_OK);
  ASSERT_EQ(security.As(IID_ISupportErrorInfo, support), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(security.Get()));
  EXPECT_EQ(static_cast<void*>(first.Get()), static_cast<void*>(security.Get()));
  // S_OK is returned even for an interface that the object refuses just below, so the answer does
  // not tell which interfaces exist.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IClassFactory), S_OK);
  ComPtr<IClassFactory> none;
  EXPECT_EQ(security.As(IID_IClassFactory, none), E_NOINTERFACE);
  EXPECT_FALSE(none);
}

// An outer object that counts the references its inner object hands to it.
class Outer final : public IUnknown {
public:
  // Answers only for IUnknown itself and passes the rest to the inner object, as COM aggregation
  // requires of an outer object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Only counts and never deletes, because the object lives on the test's stack.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  // Starts at 1 for the test's own reference, so a value above 1 is a reference held through the
  // inner object's interfaces.
  ULONG references = 1;
  IUnknown* inner = nullptr;
};

TEST_F(CZEVSecurityICCTest, AggregationDelegatesToTheOuterObjectAndHoldsOneModuleLock) {
  LONG locks = ModuleLock().Count();
  Outer outer;
  void* refused = &outer;
  EXPECT_EQ(CZEVSecurityICC::CreateInstance(&outer, IID_IZEVSecurity4, &refused), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(ModuleLock().Count(), locks);

  ASSERT_EQ(CZEVSecurityICC::CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  EXPECT_EQ(ModuleLock().Count(), locks + 1);
  IZEVSecurity4* inner = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IZEVSecurity4, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(outer.references, 2u);
  IUnknown* identity = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, &outer);
  identity->Release();
  inner->Release();
  EXPECT_EQ(outer.references, 1u);
  outer.inner->Release();
  EXPECT_EQ(ModuleLock().Count(), locks);
}

} // namespace
} // namespace zev::test
