// Secrets never leave the module in the clear: after a full session on a virtual card of each kind
// (login, a wrong PIN, contact change, signature, PIN change, login with the new PIN), neither the
// trace file of libkavio, the simulated terminal's APDU trace nor any hive file holds the PINs or
// the GD card's write-protection code, in any of the forms they travel in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <zev/ComPtr.h>
#include <zev/Hex.h>
#include <zev/zevsecurity.h>

#include "base/Bstr.h"
#include "cards/GDWriteProtectionStore.h"
#include "module/CZEVSecurityICC.h"
#include "sim/SimulatedTerminal.h"
#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"

namespace zev::test {
namespace {

// None of the three PINs occurs in the contact data or the digest used below; a chance match would
// be reported as a leak.
constexpr char kPin[] = "482915";
constexpr char kNewPin[] = "739164";
constexpr char kWrongPin[] = "551207";
// 16 hex digits, so 8 bytes once decoded; both forms are searched for.
constexpr char kWriteProtectionCode[] = "7C1E5A93D04B26F8";

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// content where it matters.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, and the
  // files may hold arbitrary bytes.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Encodes the characters, not the number they spell: "48" becomes "3438".
std::string HexOf(const std::string& text) {
  std::string digits;
  hex::Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, std::back_inserter(digits));
  return digits;
}

// Little-endian UTF-16, low byte first. A zero high byte is right for ASCII only, which PINs and
// hex digits are.
std::string Utf16Of(const std::string& text) {
  std::string wide;
  for (char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  return wide;
}

// The forms a secret travels in: its characters (also the digits of a format-2 PIN block), their
// hex, UTF-16, and for the hex code its bytes.
std::vector<std::string> Forms(const std::string& secret, bool isHex) {
  // A six-digit PIN gives forms of 6, 12 and 12 bytes; the 16-digit code gives 16, 32 and 32, and
  // 8 more for its decoded bytes. The comparison in the test depends on these lengths.
  std::vector<std::string> forms{secret, HexOf(secret), Utf16Of(secret)};
  if (isHex) {
    std::string bytes;
    EXPECT_TRUE(hex::Decode(secret, std::back_inserter(bytes))) << secret;
    forms.push_back(bytes);
  }
  return forms;
}

void SetTraceFileSetting(const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Sorvent\\Kavio", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value includes the terminating zero, hence the 1.
  RegSetValueExA(key, "TraceFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>(path.size() + 1));
  RegCloseKey(key);
}

struct Kind {
  const char* name;
  sim::CardKind kind;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}

class SecretsScanTest : public testing::TestWithParam<Kind> {
protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }

  TempRegistryRoot registry;
};

// Plays the session, releases the module, proves on the card image that the search can find a PIN,
// and only then searches the traces and hive files.
TEST_P(SecretsScanTest, NoTraceNorHiveHoldsASecret) {
  const std::filesystem::path folder = registry.Path();
  const std::string image = (folder / "card.json").string();
  const std::string apduTrace = (folder / "apdu.log").string();
  const std::string kavioTrace = (folder / "kavio.log").string();
  // Set before the module object exists, so that its whole life falls under the trace setting.
  SetTraceFileSetting(kavioTrace);

  sim::NewCardOptions options;
  options.kind = GetParam().kind;
  options.pin = kPin;
  if (GetParam().kind == sim::CardKind::GD)
    options.writeProtectionCode = kWriteProtectionCode;
  options.contacts = {
      sim::NewContact{"Bank", "280", "12030000", "USER1", "CUSTOMER1", 2, "hbci.example.de", "3000"}};
  sim::CreateCardImage(image, options);

  auto terminal = sim::SimulatedTerminal::Create();
  terminal->InsertCardImage(image);
  terminal->SetTraceFile(apduTrace);
  ComPtr<IZEVSecurity4> security;
  ASSERT_EQ(CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid()), S_OK);
  ComPtr<IZEVSecurityCardTerminal> cardTerminal;
  ASSERT_EQ(security.As(IID_IZEVSecurityCardTerminal, cardTerminal), S_OK);
  // Hands the terminal in before each attempt, because the failed login with the wrong PIN drops
  // it.
  auto login = [&](const char* pin) {
    EXPECT_EQ(cardTerminal->put_CardTerminal(terminal.Get()), S_OK);
    return security->Authenticate(Bstr(u"1").Get(), Bstr::FromAnsi(pin).Get());
  };

  // The wrong PIN is tried too, so that whatever gets written about a refused login is part of the
  // scan.
  EXPECT_NE(login(kWrongPin), S_OK);
  ASSERT_EQ(login(kPin), S_OK);
  Bstr value;
  if (GetParam().kind == sim::CardKind::GD) {
    // The host's setup keeps the card's own code in the user's store, sealed.
    ASSERT_EQ(security->get_Parameter(Bstr(u"CID").Get(), value.Put()), S_OK);
    crypto::SecureBytes code;
    ASSERT_TRUE(hex::Decode(std::string_view(kWriteProtectionCode), std::back_inserter(code)));
    // At this point value holds the card's CID, under which the code is filed. The XML read below
    // reuses the variable, so this has to come first.
    cards::GDWriteProtectionStore::StoreCode(value.View(), code);
  }
  EXPECT_EQ(security->get_Parameter(Bstr(u"XML").Get(), value.Put()), S_OK);
  EXPECT_EQ(security->put_Parameter(Bstr(u"UserID").Get(), Bstr(u"USER2").Get()), S_OK);
  EXPECT_EQ(
      security->SignMessageDigest(129, Bstr(u"A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4").Get(), value.Put()),
      S_OK);
  // The Orlanet run makes no PIN change, so its card keeps kPin and the new PIN is not searched
  // for.
  const bool changes = GetParam().kind != sim::CardKind::Orlanet;
  if (changes) {
    EXPECT_EQ(security->ChangePassphrase(Bstr::FromAnsi(kNewPin).Get()), S_OK);
    EXPECT_EQ(login(kNewPin), S_OK);
  }
  // The module is released before the files are read, so anything it writes while closing down is
  // scanned as well.
  security.Reset();
  cardTerminal.Reset();
  terminal->SetTraceFile("");

  std::vector<std::filesystem::path> scanned = {apduTrace, kavioTrace};
  // Hive files are picked by their .json extension. The card image has it too, but holds the PIN
  // by nature and is left out.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".json" && entry.path() != image)
      scanned.push_back(entry.path());
  // An empty trace would pass the search without proving anything.
  ASSERT_FALSE(ReadFile(apduTrace).empty());
  // The scan itself finds a PIN where one is kept in the clear: the virtual card's own image.
  const std::string cardImage = Upper(ReadFile(image));
  // The image holds the PIN that was valid last: the new one after a change, otherwise the first.
  // One matching form is enough.
  const auto pinForms = Forms(changes ? kNewPin : kPin, false);
  EXPECT_TRUE(std::any_of(pinForms.begin(), pinForms.end(), [&](const std::string& form) {
    return cardImage.find(form) != std::string::npos;
  }));

  struct Secret {
    const char* name;
    std::string value;
    bool isHex;
  };
  // Both the first and the wrong PIN are searched for in all runs; the other two secrets join only
  // where the session used them.
  std::vector<Secret> secrets = {{"PIN", kPin, false}, {"wrong PIN", kWrongPin, false}};
  if (changes)
    secrets.push_back({"new PIN", kNewPin, false});
  if (GetParam().kind == sim::CardKind::GD)
    secrets.push_back({"write-protection code", kWriteProtectionCode, true});
  for (const auto& path : scanned) {
    const std::string content = ReadFile(path);
    const std::string upper = Upper(content);
    for (const Secret& secret : secrets)
      for (const std::string& form : Forms(secret.value, secret.isHex))
        EXPECT_EQ(form.size() > 8 ? upper.find(Upper(form)) : content.find(form), std::string::npos)
            << secret.name << " in " << path.filename() << ":\n"
            << content.substr(0, 2000);
  }
}

INSTANTIATE_TEST_SUITE_P(CardKinds, SecretsScanTest,
                         testing::Values(Kind{"Orlanet", sim::CardKind::Orlanet},
                                         Kind{"GD", sim::CardKind::GD}, Kind{"ZKA", sim::CardKind::ZKA}),
                         [](const testing::TestParamInfo<Kind>& row) { return std::string(row.param.name); });

} // namespace
} // namespace zev::test
