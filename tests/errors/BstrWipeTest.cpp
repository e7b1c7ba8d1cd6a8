// Bstr wipes its text itself before SysFreeString, which need not wipe (Windows' does not): this
// program puts its own SysFreeString in front of the platform's and looks at what it is handed.
#include <dlfcn.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Bstr.h"

namespace {

// For every BSTR freed: whether any of its bytes still held something.
std::vector<bool> freedWithText;

} // namespace

extern "C" void WINAPI SysFreeString(BSTR b) {
  using Free = void(WINAPI*)(BSTR);
  static const Free platformFree = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "SysFreeString"));
  if (b) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(b);
    freedWithText.push_back(
        std::any_of(bytes, bytes + SysStringByteLen(b), [](unsigned char c) { return c; }));
  }
  platformFree(b);
}

namespace zev {
namespace {

TEST(BstrWipeTest, EveryWayOfLettingGoWipesTheText) {
  struct {
    const char* name;
    void (*letGo)(Bstr&);
  } cases[] = {{"Reset", [](Bstr& b) { b.Reset(); }},
               {"Put", [](Bstr& b) { b.Put(); }},
               {"CopyAssignment",
                [](Bstr& b) {
                  const Bstr other(u"other");
                  b = other;
                }},
               {"MoveAssignment", [](Bstr& b) { b = Bstr(); }},
               {"Destructor", [](Bstr& b) {
                  b.~Bstr();
                  new (&b) Bstr();
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bstr pin(u"482915");
    freedWithText.clear();
    c.letGo(pin);
    ASSERT_FALSE(freedWithText.empty());
    EXPECT_FALSE(freedWithText.front());
  }
}

} // namespace
} // namespace zev
