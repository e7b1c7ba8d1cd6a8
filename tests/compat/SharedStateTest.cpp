// A host library and a component library, each loaded on its own, meet only in libzevcompat: what
// one leaves there, the other finds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "TestCounter.h"
#include "support/TempRegistryRoot.h"

namespace {

// Owns one dlopen handle for its lifetime. RTLD_NOW makes an unresolved function fail the load at
// once instead of at its first call, and RTLD_LOCAL keeps one library's exports out of the other's
// symbol lookup.
class Library {
public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_)
      dlclose(handle_);
  }
  // A copy would make two destructors close the same handle.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool Loaded() const { return handle_ != nullptr; }
  // The cast checks nothing: Function must match the exported signature, and the pointer is good
  // only while this Library lives.
  template <typename Function> Function Get(const char* name) const {
    return reinterpret_cast<Function>(dlsym(handle_, name));
  }

private:
  void* handle_;
};

class SharedStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(component_.Loaded()) << dlerror();
    ASSERT_TRUE(host_.Loaded()) << dlerror();
  }

  // Declared first, so it is in place before either library loads and goes away only after both
  // are closed.
  zev::test::TempRegistryRoot root_;
  Library component_{ZEV_TEST_COMPONENT};
  Library host_{ZEV_TEST_HOST};
};

// Copies text up to its first NUL and frees it, so the caller must not use the pointer again. Null
// gives an empty string.
std::u16string Take(BSTR text) {
  std::u16string result(text ? text : u"");
  SysFreeString(text);
  return result;
}

TEST_F(SharedStateTest, ErrorInfoSetByTheComponentReachesTheHost) {
  EXPECT_EQ(component_.Get<ComponentFailFn>("ComponentFail")(u"Chipkartenfehler."), E_FAIL);
  BSTR description = nullptr;
  BSTR source = nullptr;
  ASSERT_EQ(host_.Get<HostTakeErrorFn>("HostTakeError")(&description, &source), S_OK);
  EXPECT_EQ(Take(description), u"Chipkartenfehler.");
  EXPECT_EQ(Take(source), u"Sorvent.TestComponent.1");
  EXPECT_EQ(host_.Get<HostTakeErrorFn>("HostTakeError")(&description, &source), S_FALSE) << "taken once";
}

TEST_F(SharedStateTest, ClassObjectRegisteredByTheComponentIsCreatedByTheHost) {
  DWORD cookie = 0;
  ASSERT_EQ(component_.Get<ComponentRegisterFn>("ComponentRegister")(&cookie), S_OK);
  ITestCounter* counter = nullptr;
  ASSERT_EQ(host_.Get<HostCreateFn>("HostCreate")(CLSID_RegisteredCounter, &counter), S_OK);
  LONG total = 0;
  EXPECT_EQ(counter->Add(41, &total), S_OK);
  EXPECT_EQ(total, 41);
  counter->Release();
  // The test program, a third module, revokes with the component's cookie, and the host then no
  // longer finds the class.
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(host_.Get<HostCreateFn>("HostCreate")(CLSID_RegisteredCounter, &counter), REGDB_E_CLASSNOTREG);
}

TEST_F(SharedStateTest, RegistryValueWrittenByTheComponentIsReadByTheHost) {
  ASSERT_EQ(component_.Get<ComponentWriteFn>("ComponentWrite")(u"von der Komponente"), ERROR_SUCCESS);
  char16_t buffer[64] = {};
  // The size is in bytes: 64 units of two bytes each make 128.
  ASSERT_EQ(host_.Get<HostReadFn>("HostRead")(buffer, sizeof buffer), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"von der Komponente");
}

TEST_F(SharedStateTest, EachModuleHasItsOwnStringTable) {
  const HMODULE module = component_.Get<ComponentModuleFn>("ComponentModule")();
  ASSERT_NE(module, nullptr);
  char16_t buffer[64];
  const auto load = host_.Get<HostLoadStringFn>("HostLoadString");
  EXPECT_EQ(load(module, kComponentStringId, buffer, 64), 19);
  EXPECT_EQ(std::u16string(buffer), u"Text der Komponente");
  EXPECT_EQ(load(nullptr, kComponentStringId, buffer, 64), 0) << "not the executable's";
  char path[4096];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  // The file name has 26 characters, so finding it at length - 26 means that the path ends with
  // it.
  EXPECT_EQ(std::string(path, length).find("libcompat_TestComponent.so"), length - 26);
}

} // namespace
