// The four exports and the class factory, called the way COM calls them.
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oleauto.h>
#include <zev/zevsecurity.h>

#include "ServerTestSupport.h"

namespace zev::test {
namespace {

// A controlling object for aggregation: counts the references the inner object's interfaces pass
// on to it, and owns the inner unknown.
class Outer final : public IUnknown {
public:
  // Answers only IUnknown itself and hands every other request to the inner object, so a client
  // sees one identity for the whole aggregate. The reference for a forwarded interface is taken by
  // the inner object, which has to pass it back to the counter here.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // While inner is null, before CreateInstance has filled it, nothing but IUnknown can be had.
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // Reaching zero destroys nothing: the tests keep this object on the stack and only read the
  // counter.
  ULONG STDMETHODCALLTYPE Release() override { return --references; }

  // Starts at 1 for the test's own hold, so a balanced run ends at 1 again.
  ULONG references = 1;
  IUnknown* inner = nullptr;
};

class ServerEntryTest : public ::testing::Test {
protected:
  // A fatal failure here skips the test body, so the tests call the exports and the factory
  // without checking them for null first.
  void SetUp() override {
    ASSERT_TRUE(server.Complete());
    ASSERT_EQ(
        server.getClassObject(CLSID_ZEVSecurityICC, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
  }
  // Runs before the members are destroyed, so the factory is released while the library holding
  // its code is still loaded. It also runs after a failed SetUp, hence the null check.
  void TearDown() override {
    if (factory)
      factory->Release();
  }

  // Declared before server and so destroyed after it.
  TempRegistryRoot registry;
  LoadedServer server;
  IClassFactory* factory = nullptr;
};

TEST_F(ServerEntryTest, ClassObjectOnlyForTheOneClass) {
  // A recognisable non-null value: the call must overwrite it with null even when it fails, which
  // a pointer that started as null could not show.
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(server.getClassObject(CLSID_ZEVBanking, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(server.getClassObject(CLSID_ZEVSecurityICC, IID_IClassFactory, nullptr), E_POINTER);

  object = reinterpret_cast<void*>(0x1);
  // The class is right but the factory lacks the interface, so the code differs from the one for
  // an unknown class. Asking the factory for an interface of the objects it makes is the mistake
  // tried here.
  EXPECT_EQ(server.getClassObject(CLSID_ZEVSecurityICC, IID_IZEVSecurity, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(server.getClassObject(CLSID_ZEVSecurityICC, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
            S_OK);
  // SetUp already fetched the factory, so an equal address means that the second request made no
  // new one.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(factory)) << "one cached factory";
  unknown->Release();
}

// One call of CreateInstance: with or without a controlling object, the interface asked for, and
// the exact result.
struct CreateCase {
  const char* name;
  bool withOuter;
  const IID* riid;
  HRESULT expected;
};

TEST_F(ServerEntryTest, CreateInstanceRules) {
  // COM lets an outer object ask only for IUnknown at creation, because it needs the inner
  // object's own unknown. IZEVSecurity4 therefore succeeds without an outer and gives
  // CLASS_E_NOAGGREGATION with one, while an unsupported interface without an outer gives
  // E_NOINTERFACE.
  const CreateCase cases[] = {
      {"PlainSecurity4", false, &IID_IZEVSecurity4, S_OK},
      {"PlainCardTerminal", false, &IID_IZEVSecurityCardTerminal, S_OK},
      {"PlainUnknown", false, &IID_IUnknown, S_OK},
      {"PlainUnsupported", false, &IID_IClassFactory, E_NOINTERFACE},
      {"AggregatedUnknown", true, &IID_IUnknown, S_OK},
      {"AggregatedSecurity4", true, &IID_IZEVSecurity4, CLASS_E_NOAGGREGATION},
      {"AggregatedErrorInfo", true, &IID_ISupportErrorInfo, CLASS_E_NOAGGREGATION},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new outer for each case, so a reference leaked by one case cannot hide in the next.
    Outer outer;
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(c.withOuter ? &outer : nullptr, *c.riid, &object), c.expected);
    // Success must deliver a pointer and failure must clear the 0x1 put in above.
    EXPECT_EQ(object != nullptr, SUCCEEDED(c.expected));
    if (object)
      static_cast<IUnknown*>(object)->Release();
    // A refused request may have built an object before the interface was turned down; it must be
    // gone by now, or its lock would keep the answer at S_FALSE.
    EXPECT_EQ(server.canUnloadNow(), S_OK) << "no object survives, also not a failed one";
    EXPECT_EQ(outer.references, 1u);
  }
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IZEVSecurity4, nullptr), E_POINTER);
}

TEST_F(ServerEntryTest, AggregatedObjectDelegatesToItsOuter) {
  Outer outer;
  // The inner unknown goes straight into outer.inner, which makes the outer's forwarding work from
  // here on.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  EXPECT_EQ(outer.references, 1u) << "the inner unknown counts for itself";

  IZEVSecurity4* security = nullptr;
  // The request passes from the outer to the inner object, whose AddRef for the new interface
  // comes back to the outer: 1 becomes 2.
  ASSERT_EQ(outer.QueryInterface(IID_IZEVSecurity4, reinterpret_cast<void**>(&security)), S_OK);
  EXPECT_EQ(outer.references, 2u);
  IUnknown* identity = nullptr;
  // Asked on an inner interface, IUnknown must lead back to the outer, or the aggregate would have
  // two identities. This raises the count from 2 to 3, and the two releases below bring it back to
  // 1.
  ASSERT_EQ(security->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.references, 3u);
  identity->Release();
  security->Release();
  EXPECT_EQ(outer.references, 1u);

  // All delegated references are returned, yet the object lives on through its own unknown and
  // still holds the server.
  EXPECT_EQ(server.canUnloadNow(), S_FALSE);
  // The last reference that keeps the inner object alive, and one the outer's count never
  // included.
  outer.inner->Release();
  EXPECT_EQ(server.canUnloadNow(), S_OK);
}

TEST_F(ServerEntryTest, LockCountFollowsObjectsAndLockServer) {
  EXPECT_EQ(server.canUnloadNow(), S_OK) << "references to the factory do not count";
  IUnknown* first = nullptr;
  IUnknown* second = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
  EXPECT_EQ(server.canUnloadNow(), S_FALSE);
  // One of two objects is left, so the server must still refuse to unload.
  first->Release();
  EXPECT_EQ(server.canUnloadNow(), S_FALSE);
  second->Release();
  EXPECT_EQ(server.canUnloadNow(), S_OK);

  // Locks add up: two calls with TRUE need two with FALSE, and after the first of those one lock
  // remains.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(server.canUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(server.canUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(server.canUnloadNow(), S_OK);
}

// Not a ServerEntryTest, because that fixture's SetUp would create the factory before the threads
// start.
TEST(ServerConcurrencyTest, ManyThreadsShareOneFactory) {
  // Nothing asks for the factory before the threads do, so they race for its creation.
  LoadedServer server;
  ASSERT_TRUE(server.Complete());
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  // Holds each thread until all 16 have arrived, so that the first calls overlap as far as
  // possible.
  std::latch start(kThreads);
  // Each thread appends only to its own inner vector, and the outer one keeps its size, so no lock
  // is needed.
  std::vector<std::vector<void*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        IClassFactory* mine = nullptr;
        if (FAILED(server.getClassObject(CLSID_ZEVSecurityICC, IID_IClassFactory,
                                         reinterpret_cast<void**>(&mine))))
          continue;
        // Kept as an address for comparison only; the reference is given back at the end of the
        // round.
        seen[t].push_back(mine);
        IUnknown* object = nullptr;
        if (SUCCEEDED(mine->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object))))
          object->Release();
        mine->Release();
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  // Up to 16 * 200 = 3200 addresses collapse to the distinct ones. A single lost race would leave
  // a second entry.
  std::set<void*> factories;
  for (const auto& list : seen) {
    // A failed getClassObject skips its push_back, so it shows up here as a list shorter than 200.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kRounds));
    factories.insert(list.begin(), list.end());
  }
  EXPECT_EQ(factories.size(), 1u);
  EXPECT_EQ(server.canUnloadNow(), S_OK);
}

TEST_F(ServerEntryTest, RegisteringTwiceChangesNothing) {
  ASSERT_EQ(server.registerServer(), S_OK);
  // The snapshot holds keys together with their data, so a changed value is noticed as well as an
  // added or lost one.
  const std::set<std::string> once = RegistryEntries(registry);
  ASSERT_EQ(server.registerServer(), S_OK);
  EXPECT_EQ(RegistryEntries(registry), once);
}

TEST_F(ServerEntryTest, UnregisteringIsAlwaysSuccessAndKeepsTheTypeLibrary) {
  EXPECT_EQ(server.unregisterServer(), S_OK) << "nothing was ever written";
  // Unregistering an empty registry must not create the parent keys it looks under.
  EXPECT_EQ(RegistryEntries(registry), std::set<std::string>());

  ASSERT_EQ(server.registerServer(), S_OK);
  EXPECT_EQ(server.unregisterServer(), S_OK);
  EXPECT_EQ(server.unregisterServer(), S_OK) << "the keys are gone already";
  const std::set<std::string> left = RegistryEntries(registry);
  const std::string typeLib = "TypeLib\\" + GuidText(LIBID_KAVIOICC) + "\\1.0";
  EXPECT_TRUE(left.count(typeLib + " [] = \"Sorvent Kavio RSA Chipcard Security Component\""));
  EXPECT_TRUE(left.count("Interface\\" + GuidText(IID_IZEVSecurity4) + " [] = \"IZEVSecurity4\""));
  // This text occurs in both ProgIDs and in the class description, but in none of the interface
  // names, so one search finds such remains of the class.
  for (const std::string& entry : left)
    EXPECT_EQ(entry.find("ZEVSecurityICC"), std::string::npos) << entry;
}

} // namespace
} // namespace zev::test
