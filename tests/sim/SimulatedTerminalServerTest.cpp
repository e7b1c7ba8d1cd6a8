#include "terminals/sim/SimulatedTerminalServer.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

#include "errors/Bstr.h"
#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"
#include "terminals/sim/SimulatedTerminal.h"

namespace zev::sim {
namespace {

// A null name reads the key's default value. A missing key, a missing value and a value that is
// not REG_SZ all give the same marker text, which then appears in the failed comparison.
std::u16string ReadText(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return u"<missing>";
  char16_t buffer[1024] = {};
  // One character is held back from the size, so the zeroed buffer stays terminated even if the
  // stored text lacks its own terminator.
  DWORD size = sizeof buffer - sizeof(char16_t);
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buffer) : u"<missing>";
}

class SimulatedTerminalServerTest : public ::testing::Test {
protected:
  // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread. The
  // apartment type matches the ThreadingModel that the test expects.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }

  zev::test::TempRegistryRoot registry;
};

// A card noting how many locks the server holds when it goes: the terminal's last release
// destroys it, and the terminal's own lock must still be among them.
class NotingCard final : public VirtualCard {
public:
  explicit NotingCard(LONG& locksWhenGone) : locksWhenGone_(locksWhenGone) {}
  ~NotingCard() override { locksWhenGone_ = SimulatedTerminalServer().Lock().Count(); }
  Bytes Atr() const override { return {0x3B, 0x00}; }
  void Reset() override {}
  Bytes Transmit(const Bytes&) override { return {0x90, 0x00}; }

private:
  LONG& locksWhenGone_;
};

TEST_F(SimulatedTerminalServerTest, TerminalHoldsTheServerUntilItsMembersAreGone) {
  const LONG before = SimulatedTerminalServer().Lock().Count();
  LONG locksWhenGone = -1;
  ComPtr<SimulatedTerminal> terminal = SimulatedTerminal::Create();
  terminal->InsertCard(std::make_unique<NotingCard>(locksWhenGone));
  terminal.Reset();
  EXPECT_EQ(locksWhenGone, before + 1);
  EXPECT_EQ(SimulatedTerminalServer().Lock().Count(), before);
}

TEST_F(SimulatedTerminalServerTest, RegistrationMakesTheTerminalCreatableByProgId) {
  CLSID clsid{};
  EXPECT_TRUE(FAILED(CLSIDFromProgID(u"Sorvent.ZEVSimTerminal.1", &clsid)));

  ASSERT_EQ(SimulatedTerminalServer().Register(), S_OK);
  OLECHAR clsidText[40] = {};
  StringFromGUID2(CLSID_ZEVSimTerminal, clsidText, 40);
  std::u16string clsidKey = u"CLSID\\" + std::u16string(clsidText);
  EXPECT_EQ(ReadText(u"Sorvent.ZEVSimTerminal.1\\CLSID", nullptr), clsidText);
  EXPECT_EQ(ReadText(clsidKey + u"\\ProgID", nullptr), u"Sorvent.ZEVSimTerminal.1");
  EXPECT_EQ(ReadText(clsidKey + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  std::u16string library = ReadText(clsidKey + u"\\InprocServer32", nullptr);
  ASSERT_TRUE(library.size() > 12 && library.substr(library.size() - 12) == u"libzevsim.so")
      << Bstr(library).ToAnsi();
  EXPECT_TRUE(std::filesystem::path(library).is_absolute());
  HMODULE server = LoadLibraryW(library.c_str());
  ASSERT_NE(server, nullptr);
  for (const char* name :
       {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(GetProcAddress(server, name), nullptr) << name;
  FreeLibrary(server);

  ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSimTerminal.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZEVSimTerminal);
  ComPtr<IZEVCardTerminal> terminal;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVCardTerminal, terminal.PutVoid()),
            S_OK);
  EXPECT_GT(SimulatedTerminalServer().Lock().Count(), 0);
  ComPtr<IZEVCardTerminalPinPad> pinPad;
  EXPECT_EQ(terminal.As(IID_IZEVCardTerminalPinPad, pinPad), S_OK);

  // A host configures the card by parameter and then uses the terminal like any other.
  std::string image = (registry.Path() / "orlanet.json").string();
  CreateCardImage(image, NewCardOptions{});
  ASSERT_EQ(terminal->put_CardTerminalParameter(Bstr(u"CardImage").Get(), Bstr::FromAnsi(image).Get()), S_OK);
  ASSERT_EQ(terminal->OpenCT(), S_OK);
  ASSERT_EQ(terminal->RequestICC(), S_OK);
  Bstr response;
  LONG sw = 0;
  ASSERT_EQ(terminal->ExecuteCommand(Bstr(u"00A4040C09D27600006748420100").Get(), response.Put(), &sw), S_OK);
  EXPECT_EQ(sw, 0x9000);

  pinPad.Reset();
  terminal.Reset();
  EXPECT_EQ(SimulatedTerminalServer().Lock().Count(), 0);

  EXPECT_EQ(SimulatedTerminalServer().Unregister(), S_OK);
  EXPECT_TRUE(FAILED(CLSIDFromProgID(u"Sorvent.ZEVSimTerminal.1", &clsid)));
  EXPECT_EQ(SimulatedTerminalServer().Unregister(), S_OK) << "unregistering twice is harmless";
}

} // namespace
} // namespace zev::sim
