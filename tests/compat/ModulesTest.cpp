/*
 * Checks module handles, module paths, library loading, string tables, thread IDs and local time
 * against what the system itself reports or against fixed text. Two addresses stand for the two
 * modules involved: kStrings lies in the test executable, SysAllocString in the shared library.
 * The string table is registered during static initialisation, before any test runs, and the
 * LoadString tests depend on it. The last error outlives the call that set it, so several tests
 * reset it just before the call they check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <oleauto.h>
#include <windows.h>
#include <zevcompat/resources.h>

namespace {

constexpr ZEVSTRINGRESOURCE kStrings[] = {
    {2, u"Die Chipkarte ist nicht im authentifizierten Zustand."},
    {5, u"Zeitüberschreitung \u20AC"},
};
// The handle passed here decides which module owns the strings. The 2 is the number of rows in
// kStrings and has to follow the table.
const bool kRegistered = [] {
  ZevRegisterStringResources(ZevModuleFromAddress(kStrings), kStrings, 2);
  return true;
}();

// Resolves the kernel's link to the running program, so the expected path does not come from the
// functions under test.
std::string Executable() {
  return std::filesystem::canonical("/proc/self/exe").string();
}

TEST(ModulesTest, ExecutableHandleAndPath) {
  const HMODULE self = ZevModuleFromAddress(kStrings);
  ASSERT_NE(self, nullptr);
  char path[PATH_MAX];
  const DWORD length = GetModuleFileNameA(self, path, sizeof path);
  // Building the string from the returned length also proves that the count leaves out the
  // terminator.
  EXPECT_EQ(std::string(path, length), Executable());
  EXPECT_EQ(GetModuleFileNameA(nullptr, path, sizeof path), length);
}

TEST(ModulesTest, SharedLibraryHandleAndPath) {
  const HMODULE compat = ZevModuleFromAddress(reinterpret_cast<const void*>(&SysAllocString));
  ASSERT_NE(compat, nullptr);
  EXPECT_NE(compat, ZevModuleFromAddress(kStrings));
  char16_t path[PATH_MAX];
  const DWORD length = GetModuleFileNameW(compat, path, PATH_MAX);
  const std::u16string name(path, length);
  // The suffix has 16 characters including its slash, so the whole file name has to match, not
  // just its end.
  EXPECT_EQ(name.substr(name.size() - 16), u"/libzevcompat.so");
  EXPECT_EQ(name[0], u'/');
}

// The lookup by address without a new reference is the one form served; any other is refused.
TEST(ModulesTest, ModuleHandleExFindsTheModuleOfAnAddress) {
  constexpr DWORD kByAddress =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(kByAddress, reinterpret_cast<LPCWSTR>(&SysAllocString), &module));
  EXPECT_EQ(module, ZevModuleFromAddress(reinterpret_cast<const void*>(&SysAllocString)));
  ASSERT_TRUE(GetModuleHandleExA(kByAddress, reinterpret_cast<LPCSTR>(kStrings), &module));
  EXPECT_EQ(module, ZevModuleFromAddress(kStrings));

  // A valid handle is put in first, so the null found below must have been written by the refused
  // call.
  module = ZevModuleFromAddress(kStrings);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(kStrings),
                                  &module));
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetModuleHandleExW(kByAddress, reinterpret_cast<LPCWSTR>(kStrings), nullptr));
}

TEST(ModulesTest, FileNameTruncatesTheWindowsWay) {
  const std::string full = Executable();
  std::string buffer(full.size() + 8, '#');
  const auto size = static_cast<DWORD>(full.size());

  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), size + 1), size) << "exactly fits with terminator";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  // The result equals the buffer size here and the path length above, which is the same number, so
  // only the last error tells a cut path from a whole one. One of the size bytes goes to the
  // terminator, which leaves size - 1 for the path.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), size), size) << "one short";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, size - 1));

  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), 5), 5u);
  EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, 4));
}

TEST(ModulesTest, LoadLibraryAndGetProcAddress) {
  char path[PATH_MAX];
  GetModuleFileNameA(ZevModuleFromAddress(reinterpret_cast<const void*>(&SysAllocString)), path, sizeof path);
  const HMODULE module = LoadLibraryA(path);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "SysAllocString")),
            reinterpret_cast<void*>(&SysAllocString));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // Windows passes an ordinal as a small number in place of the name pointer, so it has to be
  // recognised before a string is read at address 5.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(5))), nullptr)
      << "ordinals do not exist here";
  EXPECT_TRUE(FreeLibrary(module));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(u"/nonexistent/missing.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(ModulesTest, LoadStringCopiesAndTruncates) {
  ASSERT_TRUE(kRegistered);
  const HMODULE self = ZevModuleFromAddress(kStrings);
  char16_t wide[128];
  EXPECT_EQ(LoadStringW(self, 2, wide, 128), 53);
  EXPECT_EQ(std::u16string(wide), kStrings[0].text);
  EXPECT_EQ(LoadStringW(self, 2, wide, 4), 3);
  EXPECT_EQ(std::u16string(wide), u"Die");

  char ansi[128];
  EXPECT_EQ(LoadStringA(nullptr, 5, ansi, sizeof ansi), 20) << "null is the executable";
  // The b and e are escapes because a hex escape swallows all hex digits after it. In 1252 each of
  // the 20 characters takes one byte, while UTF-8 would need 23.
  EXPECT_STREQ(ansi, "Zeit\xFC\x62\x65rschreitung \x80");
  EXPECT_EQ(LoadStringA(self, 5, ansi, 5), 4);
  EXPECT_STREQ(ansi, "Zeit");
}

TEST(ModulesTest, LoadStringOfMissingEntryOrModuleIsZero) {
  char16_t wide[16] = u"stale";
  SetLastError(0);
  EXPECT_EQ(LoadStringW(ZevModuleFromAddress(kStrings), 99, wide, 16), 0);
  EXPECT_EQ(wide[0], u'\0');
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  char ansi[16];
  // ID 2 exists in the executable's table, so zero shows that the lookup does not fall back to it.
  EXPECT_EQ(LoadStringA(ZevModuleFromAddress(reinterpret_cast<const void*>(&SysAllocString)), 2, ansi, 16), 0)
      << "another module's table";
}

TEST(ModulesTest, ThreadIdIsStablePerThreadAndDistinct) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  EXPECT_EQ(mine, static_cast<DWORD>(getpid())) << "the main thread's ID is the process ID";
  // Starts out equal to mine, so a thread that stored nothing would fail the check.
  DWORD other = mine;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, mine);
}

TEST(ModulesTest, LocalTimeMatchesTheCalendar) {
  const std::time_t before = std::time(nullptr);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  tm expected{};
  localtime_r(&before, &expected);
  EXPECT_EQ(now.wYear, expected.tm_year + 1900);
  EXPECT_EQ(now.wMonth, expected.tm_mon + 1);
  // From here on only ranges are checked, so a tick between the two clock readings cannot upset
  // these lines.
  EXPECT_GE(now.wDay, 1);
  EXPECT_LE(now.wDay, 31);
  EXPECT_LE(now.wHour, 23);
  EXPECT_LE(now.wMilliseconds, 999);
  EXPECT_LE(now.wDayOfWeek, 6);
}

} // namespace
