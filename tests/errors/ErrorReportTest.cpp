/*
 * Checks what a host sees when a C++ exception leaves the inside of a COM method: the HRESULT and
 * the thread's error information. CallAsComMethod clears that information, runs a throwing lambda
 * and translates the exception; TakeHostErrorInfo then reads the result and removes it from the
 * thread, so it can be read once per failure. The fixture registers the module's ProgID, which the
 * reports carry as their source. Further tests cover information left by a callee, which has to
 * pass through unchanged.
 */
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <comdef.h>
#include <gtest/gtest.h>

#include "HostErrorInfo.h"
#include "errors/svCOM.h"
#include "support/TempRegistryRoot.h"

namespace {

using zev::test::CallAsComMethod;
using zev::test::TakeHostErrorInfo;

class ErrorReportTest : public ::testing::Test {
protected:
  // registry_ is constructed before SetUp runs, so the registration is made while the temporary
  // root is in place. Without the ProgID the reported source would be empty.
  void SetUp() override { zev::test::RegisterModuleProgId(); }

  // Error information as another component leaves it on the thread before failing.
  static zev::ComPtr<IErrorInfo> SetForeignErrorInfo() {
    zev::ComPtr<ICreateErrorInfo> create;
    EXPECT_EQ(CreateErrorInfo(create.Put()), S_OK);
    create->SetSource(const_cast<LPOLESTR>(u"Sorvent.ZEVBanking.1"));
    create->SetDescription(const_cast<LPOLESTR>(u"Kein Kartenleser gefunden."));
    zev::ComPtr<IErrorInfo> info;
    EXPECT_EQ(create.As(IID_IErrorInfo, info), S_OK);
    SetErrorInfo(0, info.Get());
    return info;
  }

  zev::test::TempRegistryRoot registry_;
};

struct TranslationCase {
  const char* name;
  std::function<void()> raise;
  HRESULT expected;
  // False where the host gets the bare HRESULT and finds no error object on the thread, as with
  // _com_error or a thrown int.
  bool reportsErrorInfo;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the bytes of the struct.
void PrintTo(const TranslationCase& row, std::ostream* out) {
  *out << row.name;
}

const TranslationCase kTranslations[] = {
    {"SvComException", [] { throw svCOM::Exception(E_NOTIMPL); }, E_NOTIMPL, true},
    {"SvComError", [] { throw svCOM::Error(0x80046982, "Text"); }, static_cast<HRESULT>(0x80046982), true},
    {"ComError", [] { throw _com_error(DISP_E_OVERFLOW); }, DISP_E_OVERFLOW, false},
    {"StandardException", [] { throw std::runtime_error("lost"); }, E_FAIL, false},
    {"FailedAllocation", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, true},
    {"ForeignType", [] { throw 42; }, E_UNEXPECTED, false},
};

class ExceptionToHResultTest : public ErrorReportTest,
                               public ::testing::WithParamInterface<TranslationCase> {};

TEST_P(ExceptionToHResultTest, TranslatesTheExceptionInFlight) {
  EXPECT_EQ(CallAsComMethod(GetParam().raise), GetParam().expected);
  const auto info = TakeHostErrorInfo();
  EXPECT_EQ(info.present, GetParam().reportsErrorInfo);
  if (info.present) {
    EXPECT_EQ(info.source, u"Sorvent.ZEVSecurityICC.1");
  }
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Exceptions, ExceptionToHResultTest, ::testing::ValuesIn(kTranslations),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ErrorReportTest, ExceptionReportsTheSystemTextForItsCode) {
  EXPECT_EQ(CallAsComMethod([] { throw svCOM::Exception(E_INVALIDARG); }), E_INVALIDARG);

  const auto info = TakeHostErrorInfo();
  ASSERT_TRUE(info.present);
  EXPECT_FALSE(info.description.empty());
  // Compared with the system's own answer because its wording depends on the language; the check
  // for emptiness keeps two failed lookups from passing as equal.
  EXPECT_EQ(info.description, zev::test::SystemText(E_INVALIDARG));
  EXPECT_EQ(info.source, u"Sorvent.ZEVSecurityICC.1");
}

TEST_F(ErrorReportTest, ErrorTextsReachTheHostConverted) {
  CallAsComMethod([] { throw svCOM::Error(E_FAIL, "Schl\xFCssel fehlt"); });
  EXPECT_EQ(TakeHostErrorInfo().description, u"Schl\u00fcssel fehlt");

  CallAsComMethod([] { throw svCOM::Error(E_FAIL, u"Unbekannte Chipkarte"); });
  EXPECT_EQ(TakeHostErrorInfo().description, u"Unbekannte Chipkarte");
}

TEST_F(ErrorReportTest, SourceFileAndLineAreKeptButNeverReported) {
  const char* const paths[] = {"C:\\build\\cards\\KavioZKAChipcard.cpp",
                               "/work/src/cards/KavioZKAChipcard.cpp"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    try {
      // Thrown and caught by hand, since CallAsComMethod would swallow the exception object that
      // File and Line are read from. Of either path, with backslashes or slashes, the part after
      // the last separator remains.
      throw svCOM::Error(E_FAIL, "Falsche Antwort", path, 321);
    } catch (const svCOM::Exception& e) {
      EXPECT_STREQ(e.File(), "KavioZKAChipcard.cpp");
      EXPECT_EQ(e.Line(), 321);
      e.Report(CLSID_ZEVSecurityICC);
    }
    EXPECT_EQ(TakeHostErrorInfo().description, u"Falsche Antwort");
  }

  CallAsComMethod([] { throw svCOM::Exception(E_INVALIDARG, "/work/src/xml/XmlTools.cpp", 12); });
  const auto info = TakeHostErrorInfo();
  EXPECT_EQ(info.description, zev::test::SystemText(E_INVALIDARG));
  EXPECT_EQ(info.description.find(u"XmlTools"), std::u16string::npos);
}

TEST_F(ErrorReportTest, ThrowIfFailedPassesTheCalleesErrorInfoOnUnchanged) {
  zev::ComPtr<IErrorInfo> foreign;

  const HRESULT hr = CallAsComMethod([&foreign] {
    // Must happen inside the body: CallAsComMethod clears the thread's error information before it
    // runs the body.
    foreign = SetForeignErrorInfo();
    try {
      zev::ThrowIfFailed(static_cast<HRESULT>(0x80100069), __FILE__, __LINE__);
    } catch (const svCOM::ErrorInfo&) {
      // Taking the information over cleared it on the thread.
      EXPECT_FALSE(TakeHostErrorInfo().present);
      // Passes the same exception on to CallAsComMethod, which has to put the information back on
      // the thread from what the exception holds.
      throw;
    }
  });

  EXPECT_EQ(hr, static_cast<HRESULT>(0x80100069));
  zev::ComPtr<IErrorInfo> reported;
  // Fetched directly because TakeHostErrorInfo returns just the texts, while the next check needs
  // the pointer to show that the very same object came back.
  ASSERT_EQ(GetErrorInfo(0, reported.Put()), S_OK);
  EXPECT_EQ(reported.Get(), foreign.Get());
  zev::Bstr source;
  zev::Bstr description;
  reported->GetSource(source.Put());
  reported->GetDescription(description.Put());
  EXPECT_EQ(source.View(), u"Sorvent.ZEVBanking.1");
  EXPECT_EQ(description.View(), u"Kein Kartenleser gefunden.");
}

TEST_F(ErrorReportTest, ErrorInfoWithoutCalleeInformationReportsAsThisModule) {
  // The thread holds no error information at this point, so the exception has to supply the source
  // and the system text itself.
  EXPECT_EQ(CallAsComMethod([] { zev::ThrowIfFailed(E_INVALIDARG); }), E_INVALIDARG);

  const auto info = TakeHostErrorInfo();
  EXPECT_EQ(info.source, u"Sorvent.ZEVSecurityICC.1");
  EXPECT_EQ(info.description, zev::test::SystemText(E_INVALIDARG));
}

TEST_F(ErrorReportTest, ThrowIfFailedLetsSuccessCodesPass) {
  EXPECT_NO_THROW(zev::ThrowIfFailed(S_OK));
  EXPECT_NO_THROW(zev::ThrowIfFailed(S_FALSE, __FILE__, __LINE__));
}

TEST_F(ErrorReportTest, CopiesKeepWhatTheyReport) {
  SetForeignErrorInfo();
  // Takes over the information set just before, which is why its copy is expected to give the
  // foreign description and not the system text for E_FAIL.
  const svCOM::ErrorInfo original(E_FAIL);
  const svCOM::ErrorInfo infoCopy(original);
  const svCOM::Error error(E_FAIL, "Kopie");
  const svCOM::Error errorCopy(error);

  const zev::Bstr fromInfo = zev::Bstr::Attach(infoCopy.GetDescription());
  const zev::Bstr fromError = zev::Bstr::Attach(errorCopy.GetDescription());
  EXPECT_EQ(fromInfo.View(), u"Kein Kartenleser gefunden.");
  EXPECT_EQ(fromError.View(), u"Kopie");
}

} // namespace
