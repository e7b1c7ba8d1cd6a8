/*
 * Checks COM activation from class lookup to unloading: an object is requested by class ID, found
 * in the table of registered class objects or through the registry, and its server library is
 * later freed. LocalFactory stands for a class inside the process, while RegisterServer points a
 * class ID at a library file. ComponentLoaded then asks the dynamic loader whether that library is
 * really in memory. The tests depend on order, since unloading needs the objects released first
 * and a delay that has run out.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <objbase.h>
#include <zevcompat/trust.h>

#include "TestCounter.h"
#include "support/TempRegistryRoot.h"

namespace {

// No test writes a valid library path for this class, so an object of it can come only from
// LocalFactory.
constexpr CLSID kLocalClass = {0x1F2E3D4C, 0x5B6A, 0x7988, {0x97, 0xA6, 0xB5, 0xC4, 0xD3, 0xE2, 0xF1, 0x00}};
constexpr CLSID kUnknownClass = {
    0x1F2E3D4C, 0x5B6A, 0x7988, {0x97, 0xA6, 0xB5, 0xC4, 0xD3, 0xE2, 0xF1, 0x01}};

// A class object living in the test program, counting the objects it made.
class LocalFactory final : public IClassFactory {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
      return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Does not delete at zero: the factory lives on the test's stack and the count serves only to be
  // checked.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // Counts each call, including those refused below.
    ++created;
    *ppv = nullptr;
    if (outer)
      return CLASS_E_NOAGGREGATION;
    // Hands out the factory itself as the new object, so releasing that object gives back a
    // reference to the factory.
    return riid == IID_IUnknown ? QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  // Starts at one for the test's own reference; what is above one is held by others.
  std::atomic<ULONG> references{1};
  int created = 0;
};

void RegisterServer(REFCLSID clsid, const std::string& path) {
  // A GUID in braces has 38 characters, and the terminator makes 39.
  OLECHAR text[39];
  StringFromGUID2(clsid, text, 39);
  const std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  // Widens byte by byte, which gives the right text for ASCII paths.
  const std::u16string value(path.begin(), path.end());
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                            nullptr),
            ERROR_SUCCESS);
  // The null name selects the key's default value. The size is in bytes and includes the
  // terminator, hence (length + 1) * 2.
  ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

bool ComponentLoaded() {
  // RTLD_NOLOAD never loads the library, but a successful call adds a reference to it. Without the
  // dlclose this check would itself keep the component in memory.
  void* handle = dlopen(ZEV_TEST_COMPONENT, RTLD_LAZY | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return handle != nullptr;
}

class ActivationTest : public ::testing::Test {
protected:
  zev::test::TempRegistryRoot root_;
};

// The refused call with the other model does not count, so two CoUninitialize calls balance the
// three attempts. The last initialisation succeeds with that other model, which shows that the
// count came back to zero.
TEST_F(ActivationTest, InitializeCountsAndRefusesAnotherModel) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "fully uninitialised";
  CoUninitialize();
}

TEST_F(ActivationTest, RegisteredClassObjectComesFirst) {
  LocalFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kLocalClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  EXPECT_EQ(factory.references, 2u) << "the table holds a reference";
  // Were the registry asked first, this path would make the creation fail with CO_E_DLLNOTFOUND,
  // as it does at the end once the class object is revoked.
  RegisterServer(kLocalClass, "/nonexistent/never-loaded.so");

  IUnknown* object = nullptr;
  ASSERT_EQ(CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  EXPECT_EQ(factory.created, 1);
  object->Release();
  IClassFactory* direct = nullptr;
  ASSERT_EQ(CoGetClassObject(kLocalClass, CLSCTX_ALL, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&direct)),
            S_OK);
  EXPECT_EQ(direct, &factory);
  direct->Release();
  // Starts as a non-null pointer, so the null check below shows that the failed call cleared it.
  void* wrong = &wrong;
  EXPECT_EQ(CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &wrong),
            E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);

  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Being back at one also shows that the calls above left no reference behind.
  EXPECT_EQ(factory.references, 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_DLLNOTFOUND)
      << "after revoking, the registry is asked";
}

// Takes the component through its whole life: loaded on first use, kept while an object lives,
// kept for the default delay after the last release, and unloaded at once when the delay is given
// as zero.
TEST_F(ActivationTest, ServerIsLoadedFromTheRegistryAndFreedWhenUnused) {
  RegisterServer(CLSID_TestCounter, ZEV_TEST_COMPONENT);
  ITestCounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  LONG total = 0;
  counter->Add(2, &total);
  counter->Add(3, &total);
  EXPECT_EQ(total, 5);
  EXPECT_TRUE(ComponentLoaded());

  CoFreeUnusedLibraries();
  EXPECT_TRUE(ComponentLoaded()) << "an object is still alive";
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ComponentLoaded()) << "a server that just became unused waits out the default delay";
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(ComponentLoaded());
}

// A server is unloaded once DllCanUnloadNow has said S_OK for the whole delay; using it again in
// between starts the delay afresh.
TEST_F(ActivationTest, UnusedServerIsFreedAfterTheUnloadDelay) {
  RegisterServer(CLSID_TestCounter, ZEV_TEST_COMPONENT);
  constexpr DWORD kDelayMs = 100;
  // The reference is given back immediately, so each call counts as a use but leaves the server
  // unused.
  auto useOnce = [] {
    ITestCounter* counter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    counter->Release();
  };
  useOnce();
  // This call finds the server unused and only starts the 100 ms. The use after the first sleep
  // cancels that period, so the next call starts a new one, and only the call after the second
  // sleep unloads.
  CoFreeUnusedLibrariesEx(kDelayMs, 0);
  EXPECT_TRUE(ComponentLoaded()) << "the delay starts now";
  std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
  useOnce();
  CoFreeUnusedLibrariesEx(kDelayMs, 0);
  EXPECT_TRUE(ComponentLoaded()) << "used again: the delay starts afresh";
  std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
  CoFreeUnusedLibrariesEx(kDelayMs, 0);
  EXPECT_FALSE(ComponentLoaded());
}

struct Failure {
  const char* name;
  const char* path; // null: no registration at all
  HRESULT expected;
};

// Inherits the registry root, so each row runs with its own fixture object and registers at most
// one path.
class ActivationFailure : public ActivationTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ActivationFailure, GivesTheErrorOfTheCause) {
  if (GetParam().path)
    RegisterServer(kUnknownClass, GetParam().path);
  // Points at itself so that it is not null; a failed creation must set it to null.
  void* object = &object;
  EXPECT_EQ(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            GetParam().expected);
  EXPECT_EQ(object, nullptr);
}

// A missing file and an unusable one give different errors: a path that does not exist gives
// CO_E_DLLNOTFOUND, while a file that is there but cannot act as a server gives CO_E_ERRORINDLL.
// In the last row the component loads but does not know the requested class.
INSTANTIATE_TEST_SUITE_P(
    Causes, ActivationFailure,
    ::testing::Values(Failure{"NotRegistered", nullptr, REGDB_E_CLASSNOTREG},
                      Failure{"ModuleFileMissing", "/nonexistent/libmissing.so", CO_E_DLLNOTFOUND},
                      Failure{"ModuleWithoutExport", ZEV_TEST_HOST, CO_E_ERRORINDLL},
                      Failure{"NotALibrary", "/etc/hostname", CO_E_ERRORINDLL},
                      Failure{"ServerWithoutTheClass", ZEV_TEST_COMPONENT, CLASS_E_CLASSNOTAVAILABLE}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ActivationTest, PrivilegedProcessLoadsWhatRootAloneCanReplace) {
  if (!ZevIsPrivilegedProcess())
    GTEST_SKIP() << "the rule of root and setuid processes";
  // A folder of root's that everyone may write to, whatever the temporary folder's own parent is.
  const std::filesystem::path shared = root_.Path() / "shared";
  std::filesystem::create_directory(shared);
  // Set explicitly, because the permissions of a newly created folder are limited by the process's
  // umask.
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const std::filesystem::path copy = shared / "libcopy.so";
  // The copy has the same content as the library that is accepted, so its refusal can come only
  // from where it lies.
  std::filesystem::copy_file(ZEV_TEST_COMPONENT, copy);
  const struct {
    const char* name;
    std::string path;
    HRESULT expected;
  } cases[] = {
      {"BuiltLibrary", ZEV_TEST_COMPONENT, S_OK},
      {"BareFileName", std::filesystem::path(ZEV_TEST_COMPONENT).filename().string(), E_ACCESSDENIED},
      {"BelowAFolderOthersMayWrite", copy.string(), E_ACCESSDENIED},
      {"Missing", (root_.Path() / "missing.so").string(), CO_E_DLLNOTFOUND},
  };
  // Each row overwrites the path of the same class ID. The first row has already loaded the
  // component, and the later ones must still be judged by their own path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterServer(CLSID_TestCounter, c.path);
    ITestCounter* counter = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               reinterpret_cast<void**>(&counter)),
              c.expected);
    // Only the row that succeeds yields an object to release.
    if (counter)
      counter->Release();
  }
  CoFreeUnusedLibraries();
}

// The class is not registered here, yet the calls report the bad argument and not an unknown
// class, so the pointer is checked before the lookup. The two functions use different codes for
// it.
TEST_F(ActivationTest, NullOutPointers) {
  EXPECT_EQ(CoCreateInstance(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CoGetClassObject(kLocalClass, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown, nullptr),
            E_INVALIDARG);
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(kLocalClass, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
}

} // namespace
