// A host's view of the server: installed with zevregsvr, created by ProgID, used, unloaded and
// uninstalled again, with nothing linked but the platform subset.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oleauto.h>
#include <zev/zevsecurity.h>
#include <zevcompat/resources.h>

#include "ServerTestSupport.h"

namespace zev::test {
namespace {

// What registration writes for the class, as seen from HKEY_CLASSES_ROOT.
std::set<std::string> ClassEntries(const std::string& modulePath) {
  const std::string clsid = GuidText(CLSID_ZEVSecurityICC);
  const std::string description = "\"Sorvent Kavio ZEVSecurityICC Class\"";
  const std::string clsidKey = "CLSID\\" + clsid;
  // Lists keys and values in the form RegistryEntries gives them, with string data in JSON quotes.
  // The install test wants all 17 present after registration and exactly these removed by
  // unregistration, so a value added to the registration has to be added here too.
  return {
      "Sorvent.ZEVSecurityICC.1",
      "Sorvent.ZEVSecurityICC.1 [] = " + description,
      "Sorvent.ZEVSecurityICC.1\\CLSID",
      "Sorvent.ZEVSecurityICC.1\\CLSID [] = \"" + clsid + "\"",
      "Sorvent.ZEVSecurityICC",
      "Sorvent.ZEVSecurityICC [] = " + description,
      "Sorvent.ZEVSecurityICC\\CLSID",
      "Sorvent.ZEVSecurityICC\\CLSID [] = \"" + clsid + "\"",
      clsidKey,
      clsidKey + " [] = " + description,
      clsidKey + "\\ProgID",
      clsidKey + "\\ProgID [] = \"Sorvent.ZEVSecurityICC.1\"",
      clsidKey + "\\VersionIndependentProgID",
      clsidKey + "\\VersionIndependentProgID [] = \"Sorvent.ZEVSecurityICC\"",
      clsidKey + "\\InprocServer32",
      clsidKey + "\\InprocServer32 [] = \"" + modulePath + "\"",
      clsidKey + "\\InprocServer32 [ThreadingModel] = \"Apartment\"",
  };
}

// RTLD_NOLOAD yields a handle only if the library is already in the process, so asking never loads
// it. A handle obtained this way still counts as a reference, and without the dlclose the library
// could not be unloaded afterwards.
bool Loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return handle != nullptr;
}

std::u16string Parameter(IZEVSecurity4& security, const char16_t* name) {
  BSTR name16 = SysAllocString(name);
  BSTR value = nullptr;
  const HRESULT hr = security.get_Parameter(name16, &value);
  SysFreeString(name16);
  // A failure, or success without a string, becomes a text that no expected value equals. The
  // length comes from the BSTR itself, so embedded zeros would survive.
  std::u16string result = SUCCEEDED(hr) && value ? std::u16string(value, SysStringLen(value)) : u"<failed>";
  SysFreeString(value);
  return result;
}

class ServerHostTest : public ::testing::Test {
protected:
  // S_FALSE, for a thread already initialised, also passes and also needs the matching
  // CoUninitialize.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }

  TempRegistryRoot registry;
  // Absolute and free of symbolic links, so that the registered path, the expected entries and the
  // dlopen lookup all use the same string.
  const std::string modulePath = std::filesystem::canonical(ZEV_SERVER_MODULE).string();
};

TEST_F(ServerHostTest, InstallCreateUseUnloadUninstall) {
  const std::set<std::string> before = RegistryEntries(registry);

  const ToolResult installed = RunRegsvr("/s " + Quoted(modulePath));
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_EQ(installed.output, "") << "/s keeps quiet on success";
  const std::set<std::string> registered = RegistryEntries(registry);
  const std::set<std::string> written = Difference(registered, before);
  for (const std::string& entry : ClassEntries(modulePath))
    EXPECT_TRUE(written.count(entry)) << entry;
  const std::string typeLibKey = "TypeLib\\" + GuidText(LIBID_KAVIOICC) + "\\1.0";
  EXPECT_TRUE(written.count(typeLibKey + " [] = \"Sorvent Kavio RSA Chipcard Security Component\""));

  ASSERT_FALSE(Loaded(modulePath));
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSecurityICC.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZEVSecurityICC);
  ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSecurityICC", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZEVSecurityICC);

  // Two rounds: the second loads the library again after it was unloaded.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    IZEVSecurity4* security = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVSecurity4,
                               reinterpret_cast<void**>(&security)),
              S_OK);
    ASSERT_TRUE(Loaded(modulePath));
    EXPECT_EQ(Parameter(*security, u"SecurityProcedureCode"), u"RDH");
    EXPECT_EQ(Parameter(*security, u"IsAuthenticated"), u"0");

    // Asked through the module that holds the object, without taking a reference to it.
    HMODULE server = ZevModuleFromAddress(*reinterpret_cast<void**>(security));
    ASSERT_NE(server, nullptr);
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(server, "DllCanUnloadNow"));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    CoFreeUnusedLibraries();
    ASSERT_TRUE(Loaded(modulePath)) << "a living object keeps the library";
    security->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);

    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(Loaded(modulePath));
  }

  const ToolResult uninstalled = RunRegsvr("/u " + Quoted(modulePath));
  ASSERT_EQ(uninstalled.exitCode, 0) << uninstalled.output;
  EXPECT_NE(uninstalled.output.find("DllUnregisterServer"), std::string::npos) << uninstalled.output;
  const std::set<std::string> after = RegistryEntries(registry);
  EXPECT_EQ(Difference(after, registered), std::set<std::string>()) << "unregistration adds nothing";
  EXPECT_EQ(Difference(registered, after), ClassEntries(modulePath))
      << "it removes exactly the class entries";
  // What stays: the type library and its interfaces, and the parents of the removed keys.
  for (const std::string& entry : Difference(after, before)) {
    const bool kept = entry.rfind("TypeLib", 0) == 0 || entry.rfind("Interface", 0) == 0 ||
                      entry == "CLSID" || entry == "Software" || entry == "Software\\Classes";
    EXPECT_TRUE(kept) << entry;
  }
  EXPECT_TRUE(after.count(typeLibKey));
  EXPECT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSecurityICC.1", &clsid), CO_E_CLASSSTRING);
}

// One thread creates and releases objects by ProgID while three others unload unused libraries:
// the library must stay loaded from the class lookup until the new object holds its lock.
TEST_F(ServerHostTest, CreationByProgIdSurvivesConcurrentUnloading) {
  const ToolResult installed = RunRegsvr("/s " + Quoted(modulePath));
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  std::atomic<bool> stop{false};
  std::vector<std::thread> unloaders;
  for (int i = 0; i < 3; ++i)
    unloaders.emplace_back([&stop] {
      while (!stop)
        CoFreeUnusedLibraries();
    });
  int created = 0;
  HRESULT failure = S_OK;
  // Bounded by time rather than by rounds, on a clock that adjustments of the system time do not
  // move. The first failure ends the loop early and keeps its code.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end && failure == S_OK) {
    CLSID clsid{};
    IZEVSecurity4* security = nullptr;
    // The lookup and the creation share one result, so whichever fails first is what the check at
    // the end prints.
    failure = CLSIDFromProgID(u"Sorvent.ZEVSecurityICC.1", &clsid);
    if (SUCCEEDED(failure))
      failure = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVSecurity4,
                                 reinterpret_cast<void**>(&security));
    if (SUCCEEDED(failure)) {
      // Calling into the object shows that its code is still mapped, not merely that a pointer
      // came back.
      EXPECT_EQ(Parameter(*security, u"SecurityProcedureCode"), u"RDH");
      security->Release();
      ++created;
    }
  }
  // Must be reached on every path once the threads run, since destroying a joinable thread ends
  // the process. That is why the loop above uses EXPECT and never ASSERT.
  stop = true;
  for (std::thread& unloader : unloaders)
    unloader.join();
  EXPECT_EQ(failure, S_OK);
  // Guards against a run in which the loop never created anything and so proved nothing.
  EXPECT_GT(created, 0);
}

// Threads create and release module objects, each handed a simulated terminal, while others free
// unused libraries without pause. The creators stop together now and then, so that both libraries
// really are unloaded (after the unload delay) right after the last releases, and loaded again.
TEST_F(ServerHostTest, ReleasesSurviveConcurrentUnloading) {
  const std::string simPath = std::filesystem::canonical(ZEV_SIM_MODULE).string();
  for (const std::string& library : {modulePath, simPath}) {
    const ToolResult installed = RunRegsvr("/s " + Quoted(library));
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
  }
  CLSID moduleClass{};
  CLSID terminalClass{};
  ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSecurityICC.1", &moduleClass), S_OK);
  ASSERT_EQ(CLSIDFromProgID(u"Sorvent.ZEVSimTerminal.1", &terminalClass), S_OK);

  constexpr int kCreators = 8;
  constexpr int kRounds = 6;
  constexpr DWORD kDelayMs = 50;
  constexpr int kBurstMs = 200;
  std::atomic<bool> stop{false};
  std::vector<std::thread> unloaders;
  for (int i = 0; i < 2; ++i)
    unloaders.emplace_back([&stop] {
      while (!stop) {
        CoFreeUnusedLibraries();
        CoFreeUnusedLibrariesEx(kDelayMs, 0);
      }
    });
  std::atomic<int> failures{0};
  int unloadedRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i)
      creators.emplace_back([&,
                             end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBurstMs)] {
        while (std::chrono::steady_clock::now() < end) {
          IZEVSecurityCardTerminal* security = nullptr;
          IZEVCardTerminal* terminal = nullptr;
          if (FAILED(CoCreateInstance(moduleClass, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IZEVSecurityCardTerminal, reinterpret_cast<void**>(&security))) ||
              FAILED(CoCreateInstance(terminalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IZEVCardTerminal,
                                      reinterpret_cast<void**>(&terminal))) ||
              FAILED(security->put_CardTerminal(terminal)))
            ++failures;
          // The module object gives up the last reference to the terminal in its destructor.
          if (terminal)
            terminal->Release();
          if (security)
            security->Release();
        }
      });
    for (std::thread& creator : creators)
      creator.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kDelayMs));
    if (!Loaded(modulePath) && !Loaded(simPath))
      ++unloadedRounds;
  }
  stop = true;
  for (std::thread& unloader : unloaders)
    unloader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(unloadedRounds, 0) << "the libraries were never unloaded";
}

} // namespace
} // namespace zev::test
