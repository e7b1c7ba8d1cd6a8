// The banking component: the reader setting that presets its terminals, and its registration.
#include <gtest/gtest.h>

#include <windows.h>
#include <zev/ServerLock.h>

#include "siblings/banking/BankingComponent.h"
#include "siblings/banking/BankingServer.h"
#include "siblings/banking/FakePcsc.h"
#include "siblings/banking/TerminalCalls.h"
#include "support/TempRegistryRoot.h"
#include "terminals/pcsc/PcscTerminal.h"

namespace zev::test {
namespace {

using banking::BankingComponent;

// Returns nothing because ASSERT needs a void function. A failed ASSERT leaves only this helper,
// not the test that called it.
void SetSetting(HKEY root, const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, u"SOFTWARE\\Sorvent\\Kavio", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the closing zero: the 20 characters of "Machine Reader 00
  // 00" make (20 + 1) * 2 = 42.
  ASSERT_EQ(RegSetValueExW(key, u"CardReader", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A null name reads the default value of the key. A missing key and a missing value give the same
// text.
std::u16string ReadText(HKEY root, const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return u"(missing)";
  OLECHAR buffer[1024] = {};
  // One character less than the buffer, which starts out zeroed, so the text is terminated even if
  // the stored data is not.
  DWORD size = sizeof(buffer) - sizeof(OLECHAR);
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::u16string(buffer) : u"(missing)";
}

// Builds a new component and terminal on each call, so the result reflects the settings at that
// moment and not those of an earlier terminal.
std::u16string ReaderOfNewTerminal() {
  auto fake = std::make_shared<FakePcsc>();
  ComPtr<BankingComponent> banking = BankingComponent::Create(fake);
  ComPtr<IZEVCardTerminal> terminal;
  EXPECT_EQ(banking->GetCardTerminal(terminal.Put()), S_OK);
  // The EXPECT above does not stop the function, so a missing terminal has to be caught before it
  // is used.
  if (!terminal)
    return u"(none)";
  BSTR value = nullptr;
  EXPECT_EQ(terminal->get_CardTerminalParameter(Text(std::string("CardReader")), &value), S_OK);
  return Take(value);
}

TEST(BankingComponentTest, TerminalTakesTheReaderOfTheUserThenOfTheMachine) {
  TempRegistryRoot root;
  EXPECT_EQ(ReaderOfNewTerminal(), u"");
  SetSetting(HKEY_LOCAL_MACHINE, u"Machine Reader 00 00");
  EXPECT_EQ(ReaderOfNewTerminal(), u"Machine Reader 00 00");
  // The machine's value is still there, so the next check shows that the user's takes precedence.
  // The name contains characters outside ASCII, which must come through unchanged.
  SetSetting(HKEY_CURRENT_USER, u"Lesegerät \u00C4 01 00");
  EXPECT_EQ(ReaderOfNewTerminal(), u"Lesegerät \u00C4 01 00");
}

TEST(BankingComponentTest, EveryObjectHoldsTheServer) {
  long before = banking::BankingServer().Lock().Count();
  {
    ComPtr<BankingComponent> banking = BankingComponent::Create(std::make_shared<FakePcsc>());
    ComPtr<IZEVCardTerminal> terminal;
    TempRegistryRoot root;
    ASSERT_EQ(banking->GetCardTerminal(terminal.Put()), S_OK);
    banking.Reset();
    EXPECT_EQ(banking::BankingServer().Lock().Count(), before + 1);
  }
  EXPECT_EQ(banking::BankingServer().Lock().Count(), before);
}

// The PC/SC interface an object was made with, noting the server's locks when it goes: the
// object's last member, destroyed after everything its destructor did.
std::shared_ptr<FakePcsc> NotingPcsc(const ServerLock& server, LONG& locksWhenGone) {
  return std::shared_ptr<FakePcsc>(new FakePcsc(), [&server, &locksWhenGone](FakePcsc* api) {
    locksWhenGone = server.Count();
    delete api;
  });
}

TEST(BankingComponentTest, ObjectsHoldTheServerUntilTheirMembersAreGone) {
  ServerLock& server = banking::BankingServer().Lock();
  const LONG before = server.Count();
  LONG locksWhenGone = -1;
  ComPtr<BankingComponent> banking = BankingComponent::Create(NotingPcsc(server, locksWhenGone));
  banking.Reset();
  EXPECT_EQ(locksWhenGone, before + 1) << "the banking object";

  ServerLock own;
  ComPtr<banking::PcscTerminal> terminal =
      banking::PcscTerminal::Create(NotingPcsc(own, locksWhenGone), &own);
  EXPECT_EQ(own.Count(), 1);
  terminal.Reset();
  EXPECT_EQ(locksWhenGone, 1) << "the terminal";
  EXPECT_EQ(own.Count(), 0);
  EXPECT_EQ(server.Count(), before);
}

TEST(BankingComponentTest, RegistersProgIdClassAndApartmentServer) {
  TempRegistryRoot root;
  ASSERT_EQ(banking::BankingServer().Register(), S_OK);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVBanking.1", &clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_ZEVBanking);
  OLECHAR text[40] = {};
  StringFromGUID2(CLSID_ZEVBanking, text, 40);
  std::u16string key = u"CLSID\\" + std::u16string(text);
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, key + u"\\ProgID", nullptr), u"Sorvent.ZEVBanking.1");
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", nullptr).front(), u'/');

  ASSERT_EQ(banking::BankingServer().Unregister(), S_OK);
  EXPECT_NE(CLSIDFromProgID(u"Sorvent.ZEVBanking.1", &clsid), S_OK);
  EXPECT_EQ(banking::BankingServer().Unregister(), S_OK);
}

} // namespace
} // namespace zev::test
