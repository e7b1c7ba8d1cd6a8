/*
 * Drives zev::ComObject through Probe, a small object with two interfaces, and checks how it
 * answers QueryInterface and counts references. Probe lists its interfaces in a static table; the
 * tests compare the pointers handed out for them and read the count through References. A new
 * Probe starts with one reference, and each test ends by releasing it. The last test lets eight
 * threads share one object before it looks at the destroyed counter.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zev/ComObject.h>

#include <oleauto.h>

namespace {

// Shared by the whole program: Probes of earlier tests may have added to it, so a test that checks
// it must set it to zero first.
std::atomic<int> destroyed{0};

// An object of two interfaces; counts its destructions.
class Probe final : public zev::ComObject<Probe, IClassFactory, ISupportErrorInfo> {
public:
  static Probe* Create() { return new Probe; }
  static zev::InterfaceTable<Probe> Interfaces() {
    static const zev::InterfaceEntry<Probe> kInterfaces[] = {
        zev::Implements<IClassFactory, Probe>(IID_IClassFactory),
        zev::Implements<ISupportErrorInfo, Probe>(IID_ISupportErrorInfo),
    };
    return kInterfaces;
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }

private:
  Probe() = default;
  ~Probe() override { ++destroyed; }
};

// AddRef's result is dropped because Release returns the count after taking it back: with one
// reference held it goes 1, 2, 1 and the answer is 1.
ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(ComObjectTest, EachListedInterfaceIsHandedOutWithAReference) {
  Probe* probe = Probe::Create();
  // Both interfaces derive from IUnknown, so a direct cast to it would be ambiguous; the detour
  // over IClassFactory, the first row of the table, picks the expected one.
  const struct {
    const IID& iid;
    void* expected;
  } cases[] = {
      {IID_IClassFactory, static_cast<IClassFactory*>(probe)},
      {IID_ISupportErrorInfo, static_cast<ISupportErrorInfo*>(probe)},
      {IID_IUnknown, static_cast<IUnknown*>(static_cast<IClassFactory*>(probe))},
  };
  for (const auto& row : cases) {
    void* out = nullptr;
    ULONG before = References(static_cast<IClassFactory*>(probe));
    ASSERT_EQ(probe->QueryInterface(row.iid, &out), S_OK);
    EXPECT_EQ(out, row.expected);
    EXPECT_EQ(References(static_cast<IClassFactory*>(probe)), before + 1);
    static_cast<IUnknown*>(out)->Release();
  }
  static_cast<IClassFactory*>(probe)->Release();
}

TEST(ComObjectTest, IUnknownIsTheSameFromEveryInterface) {
  Probe* probe = Probe::Create();
  IUnknown* fromFactory = nullptr;
  IUnknown* fromErrorInfo = nullptr;
  ASSERT_EQ(static_cast<IClassFactory*>(probe)->QueryInterface(IID_IUnknown,
                                                               reinterpret_cast<void**>(&fromFactory)),
            S_OK);
  ASSERT_EQ(static_cast<ISupportErrorInfo*>(probe)->QueryInterface(IID_IUnknown,
                                                                   reinterpret_cast<void**>(&fromErrorInfo)),
            S_OK);
  EXPECT_EQ(fromFactory, fromErrorInfo);
  fromFactory->Release();
  fromErrorInfo->Release();
  static_cast<IClassFactory*>(probe)->Release();
}

TEST(ComObjectTest, UnknownInterfaceAndNullOutPointerAreRefused) {
  Probe* probe = Probe::Create();
  ULONG before = References(static_cast<IClassFactory*>(probe));
  // Starts out non-null, so that the check below proves a refused query clears it.
  void* out = probe;
  EXPECT_EQ(probe->QueryInterface(IID_IErrorInfo, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(probe->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(References(static_cast<IClassFactory*>(probe)), before);
  static_cast<IClassFactory*>(probe)->Release();
}

// An aggregated object's inner unknown answers IUnknown with itself, not with a table row.
TEST(ComObjectTest, TableQueryAnswersIUnknownWithTheGivenIdentity) {
  Probe* probe = Probe::Create();
  // Differs from the IUnknown an ordinary query returns, which is the IClassFactory one, so a
  // match shows that the passed identity was used.
  IUnknown* inner = static_cast<ISupportErrorInfo*>(probe);
  void* out = nullptr;
  ASSERT_EQ(zev::QueryTable(probe, Probe::Interfaces(), IID_IUnknown, &out, inner), S_OK);
  EXPECT_EQ(out, inner);
  static_cast<IUnknown*>(out)->Release();
  static_cast<IClassFactory*>(probe)->Release();
}

TEST(ComObjectTest, ConcurrentReferencesEndAtZeroAndDeleteOnce) {
  destroyed = 0;
  Probe* probe = Probe::Create();
  IUnknown* unknown = static_cast<IClassFactory*>(probe);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([unknown] {
      // The reference from Create keeps the count at 1 or more meanwhile. A lost update among the
      // 8 x 20000 pairs would show as an early deletion or a final Release other than 0.
      for (int i = 0; i < kRounds; ++i) {
        unknown->AddRef();
        unknown->Release();
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

} // namespace
