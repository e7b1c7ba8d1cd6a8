// Error reporting when memory runs out: every allocation that operator new makes from a chosen
// point on fails, and the COM boundary must still answer with an HRESULT instead of letting
// std::bad_alloc escape. The registry stays empty: destroying a parsed JSON document allocates,
// so the hive reader cannot survive a failure in the middle of parsing.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include <gtest/gtest.h>
#include <objbase.h>

#include "HostErrorInfo.h"
#include "errors/svCOM.h"
#include "support/TempRegistryRoot.h"

namespace {

// Allocations still allowed before operator new fails; negative: no limit.
std::atomic<long> gAllocationsLeft{-1};

void* Allocate(std::size_t size) {
  long left = gAllocationsLeft.load();
  while (left >= 0 && !gAllocationsLeft.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    gAllocationsLeft = 0;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size ? size : 1))
    return memory;
  throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
// The nothrow forms too, so that every allocation and release meets the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using zev::test::CallAsComMethod;

// Runs `call` with every budget of allocations from none upwards until one run needs no more
// than it was given; `check` judges each result. Returns how many budgets were tried.
template <typename Call, typename Check> int WithEveryAllocationBudget(Call call, Check check) {
  for (long budget = 0; budget < 100000; ++budget) {
    gAllocationsLeft = budget;
    bool escaped = false;
    HRESULT hr = S_OK;
    try {
      hr = call();
    } catch (...) {
      escaped = true;
    }
    const bool exhausted = gAllocationsLeft.exchange(-1) == 0;
    EXPECT_FALSE(escaped) << "an exception escaped with " << budget << " allocations";
    check(hr, exhausted, budget);
    if (!exhausted)
      return static_cast<int>(budget);
  }
  ADD_FAILURE() << "never finished";
  return -1;
}

class OutOfMemoryTest : public ::testing::Test {
protected:
  zev::test::TempRegistryRoot registry_;
};

TEST_F(OutOfMemoryTest, ReportingAnErrorNeverThrows) {
  // Made beforehand: only reporting them runs short of memory.
  const svCOM::Exception exception(E_INVALIDARG);
  const svCOM::Error error(E_FAIL, "Karte fehlt");
  const struct {
    const char* name;
    std::function<void()> raise;
    HRESULT code;
  } cases[] = {
      {"Exception", [&] { throw exception; }, E_INVALIDARG},
      {"ErrorWithText", [&] { throw error; }, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int budgets = WithEveryAllocationBudget(
        [&] { return CallAsComMethod(c.raise); },
        [&](HRESULT hr, bool, long budget) { EXPECT_EQ(hr, c.code) << budget << " allocations"; });
    EXPECT_GT(budgets, 0) << "reporting allocates";
    EXPECT_TRUE(zev::test::TakeHostErrorInfo().present);
  }
}

TEST_F(OutOfMemoryTest, ClassNamesAnswerOutOfMemory) {
  OLECHAR clsidText[40];
  StringFromGUID2(CLSID_ZEVSecurityICC, clsidText, 40);
  const struct {
    const char* name;
    HRESULT (*call)(const OLECHAR* clsidText);
    HRESULT enough; // the answer with memory enough
  } cases[] = {
      {"CLSIDFromProgID",
       [](const OLECHAR*) {
         CLSID clsid{};
         return CLSIDFromProgID(u"Sorvent.ZEVSecurityICC.1", &clsid);
       },
       CO_E_CLASSSTRING},
      {"ProgIDFromCLSID",
       [](const OLECHAR*) {
         LPOLESTR progId = nullptr;
         const HRESULT hr = ProgIDFromCLSID(CLSID_ZEVSecurityICC, &progId);
         CoTaskMemFree(progId);
         return hr;
       },
       REGDB_E_CLASSNOTREG},
      {"CLSIDFromString",
       [](const OLECHAR* text) {
         CLSID clsid{};
         return CLSIDFromString(text, &clsid);
       },
       S_OK},
      {"CLSIDFromStringOfAProgID",
       [](const OLECHAR*) {
         CLSID clsid{};
         return CLSIDFromString(u"Sorvent.ZEVSecurityICC.1", &clsid);
       },
       CO_E_CLASSSTRING},
      {"StringFromGUID2",
       [](const OLECHAR*) {
         OLECHAR text[40];
         return StringFromGUID2(CLSID_ZEVSecurityICC, text, 40) == 39 ? S_OK : E_OUTOFMEMORY;
       },
       S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithEveryAllocationBudget([&] { return c.call(clsidText); },
                              [&](HRESULT hr, bool exhausted, long budget) {
                                if (exhausted && hr != c.enough)
                                  EXPECT_EQ(hr, E_OUTOFMEMORY) << budget << " allocations";
                                else
                                  EXPECT_EQ(hr, c.enough) << budget << " allocations";
                              });
  }
}

} // namespace
