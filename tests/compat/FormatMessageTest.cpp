/*
 * Asks FormatMessageA and FormatMessageW for system texts and compares them, line end included,
 * with fixed strings, across error codes, languages and buffer rules. The language comes either
 * from the call's own argument or, with the neutral default, from the locale variables, so tests
 * that expect one language under the default set those variables first through a scope object. Two
 * helpers wrap the calls, one with a buffer the function allocates and one with a caller's buffer,
 * and both turn a failure into an empty string. Tests of error codes and buffer sizes call the API
 * directly, because the helpers hide the last error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// IGNORE_INSERTS leaves sequences such as %1 in the text as they are. Without it the function
// would look for arguments, and these tests pass null for them.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
// This is 0x0400, which names no language of its own, so the result depends on the environment
// unless a LocaleScope fixes it.
constexpr DWORD kDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// Sets the locale variables for one test and restores them afterwards.
class LocaleScope {
public:
  // A null argument removes the variable, while an empty string sets it to empty. The two are
  // different cases for the lookup order tested below.
  LocaleScope(const char* lcAll, const char* lcMessages, const char* lang) {
    Set("LC_ALL", lcAll);
    Set("LC_MESSAGES", lcMessages);
    Set("LANG", lang);
  }
  // A variable that was absent before is removed again, not left as an empty string. As a
  // destructor this also runs when an assertion leaves the test early.
  ~LocaleScope() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }

private:
  // The old value is copied before the variable changes, because the pointer from getenv may no
  // longer be valid after setenv. The name is kept as a bare pointer, so it has to outlive the
  // object; the literals passed here do.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_[count_++] = {name, old ? std::optional<std::string>(old) : std::nullopt};
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // One slot for each of the constructor's three calls to Set. A fourth variable needs a larger
  // array, since count_ is not checked against its size.
  std::pair<const char*, std::optional<std::string>> saved_[3];
  int count_ = 0;
};

std::string MessageA(DWORD id, DWORD language = kDefaultLanguage) {
  // Starts as null so that LocalFree never gets an indeterminate pointer when the call fails
  // without storing a buffer.
  char* text = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast,
  // and the size of 0 is only a minimum for the allocation.
  const DWORD length = FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, id, language,
                                      reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = length ? std::string(text, length) : std::string();
  LocalFree(text);
  return result;
}

std::u16string MessageW(DWORD id) {
  char16_t buffer[512];
  // The size counts characters, not bytes. A failure returns 0, which makes the string below empty
  // without reading the buffer.
  const DWORD length = FormatMessageW(kSystem, nullptr, id, kDefaultLanguage, buffer, 512, nullptr);
  return std::u16string(buffer, length);
}

struct Known {
  const char* name;
  // Mostly an HRESULT, but a plain Win32 code is allowed too: the table holds both 2 itself and
  // HRESULT_FROM_WIN32(2), which is 0x80070002, with the same text.
  HRESULT code;
  const char* english;
};

class FormatMessageEnglish : public ::testing::TestWithParam<Known> {};

TEST_P(FormatMessageEnglish, GivesTheTextWithLineEnd) {
  // The two LC variables are removed because either of them would win over LANG.
  LocaleScope locale(nullptr, nullptr, "en_US.UTF-8");
  // The table leaves out the line end, so it is added here for every row.
  EXPECT_EQ(MessageA(static_cast<DWORD>(GetParam().code)), std::string(GetParam().english) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FormatMessageEnglish,
    ::testing::Values(
        Known{"E_INVALIDARG", E_INVALIDARG, "The parameter is not correct."},
        Known{"E_FAIL", E_FAIL, "Unspecified error."},
        Known{"E_NOTIMPL", E_NOTIMPL, "The function is not implemented."},
        Known{"E_OUTOFMEMORY", E_OUTOFMEMORY, "There is not enough memory to complete this operation."},
        Known{"InsufficientBuffer", HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
              "The data area passed to a system call is too small."},
        Known{"FileNotFound", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              "The system cannot find the file specified."},
        Known{"Win32CodeItself", ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        Known{"DiskFull", HRESULT_FROM_WIN32(ERROR_DISK_FULL), "There is not enough space on the disk."},
        Known{"RPC_E_TIMEOUT", RPC_E_TIMEOUT, "The operation ended because its time limit ran out."},
        Known{"ClassNotRegistered", REGDB_E_CLASSNOTREG, "The class is not registered."},
        Known{"NoPinPresented", static_cast<HRESULT>(0x8010006F),
              "No PIN was given to the smart card, so it cannot be accessed."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FormatMessageTest, EveryCodeTheProjectRaisesHasATextInBothLanguages) {
  const HRESULT raised[] = {E_NOTIMPL,
                            E_NOINTERFACE,
                            E_POINTER,
                            E_ABORT,
                            E_FAIL,
                            E_UNEXPECTED,
                            E_ACCESSDENIED,
                            E_HANDLE,
                            E_OUTOFMEMORY,
                            E_INVALIDARG,
                            RPC_E_CHANGED_MODE,
                            RPC_E_TIMEOUT,
                            DISP_E_OVERFLOW,
                            TYPE_E_CANTLOADLIBRARY,
                            TYPE_E_REGISTRYACCESS,
                            TYPE_E_INVALIDSTATE,
                            CLASS_E_NOAGGREGATION,
                            CLASS_E_CLASSNOTAVAILABLE,
                            REGDB_E_READREGDB,
                            REGDB_E_WRITEREGDB,
                            REGDB_E_CLASSNOTREG,
                            CO_E_NOTINITIALIZED,
                            CO_E_CLASSSTRING,
                            CO_E_DLLNOTFOUND,
                            CO_E_ERRORINDLL,
                            CO_E_OBJNOTREG,
                            SELFREG_E_TYPELIB,
                            SELFREG_E_CLASS};
  std::vector<DWORD> codes(std::begin(raised), std::end(raised));
  // Both ends belong to the range: 0x01 to 0x34 gives 52 codes, and the range below gives another
  // 12.
  for (DWORD code = 0x80100001; code <= 0x80100034; ++code)
    codes.push_back(code);
  for (DWORD code = 0x80100065; code <= 0x80100070; ++code)
    codes.push_back(code);
  for (DWORD win32 :
       {0u,   2u,   3u,   5u,   6u,    8u,    13u,   14u,   32u,   87u,   112u,  122u,  126u, 127u,
        223u, 234u, 259u, 317u, 1009u, 1010u, 1011u, 1012u, 1013u, 1015u, 1018u, 1113u, 1814u}) {
    codes.push_back(win32);
    // Each number is checked bare and wrapped, for example 5 and 0x80070005. Zero stays zero in
    // HRESULT_FROM_WIN32, so that text is simply checked twice.
    codes.push_back(static_cast<DWORD>(HRESULT_FROM_WIN32(win32)));
  }
  for (DWORD code : codes) {
    // Naming the language in the call makes the loop independent of the locale variables.
    const std::string english = MessageA(code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT));
    const std::string german = MessageA(code, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT));
    // More than 4 characters means at least three besides the line end.
    EXPECT_GT(english.size(), 4u) << std::hex << code;
    EXPECT_EQ(english.substr(english.size() - 2), "\r\n") << std::hex << code;
    EXPECT_GT(german.size(), 4u) << std::hex << code;
    // Catches a German request that is answered with the English text, which the length checks
    // alone would let through.
    EXPECT_NE(german, english) << std::hex << code;
  }
}

TEST(FormatMessageTest, GermanLocaleGivesGermanTexts) {
  struct Case {
    const char* name;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool german;
  } cases[] = {
      {"LANG de", nullptr, nullptr, "de_DE.UTF-8", true},
      {"LC_MESSAGES wins over LANG", nullptr, "de_AT", "en_US", true},
      {"LC_ALL wins over all", "en_GB.UTF-8", "de_DE", "de_DE", false},
      {"empty LC_ALL is skipped", "", "de_CH", nullptr, true},
      {"nothing set", nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so one case's variables are gone before the next case sets its
    // own.
    LocaleScope locale(c.lcAll, c.lcMessages, c.lang);
    const std::u16string expected =
        c.german ? u"Ein Parameter ist falsch.\r\n" : u"The parameter is not correct.\r\n";
    EXPECT_EQ(MessageW(static_cast<DWORD>(E_INVALIDARG)), expected) << c.name;
  }
}

TEST(FormatMessageTest, AnsiFormUsesTheAnsiCodePage) {
  // The umlaut is the single byte FC of code page 1252, where UTF-8 would need two. The escape
  // ends before the l because that is no hex digit.
  EXPECT_EQ(MessageA(static_cast<DWORD>(E_HANDLE), MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT)),
            "Das Handle ist ung\xFCltig.\r\n");
}

TEST(FormatMessageTest, UnknownCodeFailsWithMessageNotFound) {
  char buffer[64];
  // Clears the last error so that a value left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, 0x80046982, kDefaultLanguage, buffer, sizeof buffer, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  char* allocated = reinterpret_cast<char*>(1);
  EXPECT_EQ(FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 12345, kDefaultLanguage,
                           reinterpret_cast<LPSTR>(&allocated), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST(FormatMessageTest, CallerBufferMustHoldTextAndTerminator) {
  LocaleScope locale(nullptr, nullptr, "C");
  // 18 characters and the line end make 20: a buffer of 21 succeeds and returns 20, without the
  // terminator, while a buffer of 20 fails.
  const std::string text = "Unspecified error.\r\n";
  char buffer[64];
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, E_FAIL, 0, buffer, static_cast<DWORD>(text.size() + 1), nullptr),
            text.size());
  EXPECT_EQ(std::string(buffer), text);
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, E_FAIL, 0, buffer, static_cast<DWORD>(text.size()), nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The buffer of 64 is large enough, so the missing language is the only reason left for the
  // failure.
  EXPECT_EQ(FormatMessageA(kSystem, nullptr, E_FAIL, MAKELANGID(0x0C, SUBLANG_DEFAULT), buffer, 64, nullptr),
            0u)
      << "French is not there";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
}

} // namespace
