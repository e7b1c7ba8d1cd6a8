// A read after the hive file changed sees the file as it is now, also when the read before kept
// its parsed hive: whether the file was written in place, replaced by another process, damaged,
// or handed to others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <windows.h>

#include "support/TempRegistryRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char16_t* kKey = u"SOFTWARE\\Sorvent\\Kavio";

std::u16string Number(LONG n) {
  const std::string text = std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// The value V of the key, or the failing step and its status.
std::u16string QueryV() {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS)
    return u"open:" + Number(status);
  char16_t buffer[64];
  DWORD size = sizeof buffer;
  status = RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::u16string(buffer) : u"query:" + Number(status);
}

LONG SetV(const std::u16string& text) {
  HKEY key = nullptr;
  LONG status =
      RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return status;
  status = RegSetValueExW(key, u"V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes into the same file (same inode), as an editor that saves in place does.
void RewriteInPlace(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  text.replace(text.find(from), from.size(), to);
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `work` in a child process and waits for it.
void InAnotherProcess(const std::function<void()>& work) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Change {
  const char* name;
  std::function<void(const fs::path& hive)> apply;
  std::u16string seen;
};

const Change kChanges[] = {
    {"RewrittenInPlaceWithTheSameSize", [](const fs::path& hive) { RewriteInPlace(hive, "mine", "your"); },
     u"your"},
    {"RewrittenInPlaceWithItsOldTimes",
     [](const fs::path& hive) {
       struct stat before {};
       ASSERT_EQ(stat(hive.c_str(), &before), 0);
       RewriteInPlace(hive, "mine", "your");
       const timespec times[] = {before.st_atim, before.st_mtim};
       ASSERT_EQ(utimensat(AT_FDCWD, hive.c_str(), times, 0), 0);
     },
     u"your"},
    {"ReplacedByAnotherProcess", [](const fs::path&) { InAnotherProcess([] { SetV(u"your"); }); }, u"your"},
    {"DamagedInPlace", [](const fs::path& hive) { RewriteInPlace(hive, "{", "x"); },
     u"open:" + Number(ERROR_BADDB)},
    {"CutShortByAnotherProcess",
     [](const fs::path& hive) { InAnotherProcess([&] { truncate(hive.c_str(), 10); }); },
     u"open:" + Number(ERROR_BADDB)},
    {"MadeWritableByOthers", [](const fs::path& hive) { chmod(hive.c_str(), 0646); },
     u"open:" + Number(ERROR_ACCESS_DENIED)},
    {"ReplacedByALink",
     [](const fs::path& hive) {
       fs::rename(hive, hive.string() + ".moved");
       fs::create_symlink(hive.string() + ".moved", hive);
     },
     u"open:" + Number(ERROR_ACCESS_DENIED)},
    {"Removed", [](const fs::path& hive) { fs::remove(hive); }, u"open:" + Number(ERROR_FILE_NOT_FOUND)},
};

// A hive read just after its file changed, or long enough after it for its times to tell.
class HiveCacheTest : public ::testing::TestWithParam<bool> {
protected:
  void UseRegistry(const fs::path& folder) { setenv("ZEV_COMPAT_ROOT", folder.c_str(), 1); }

  zev::test::TempRegistryRoot root_;
};

TEST_P(HiveCacheTest, EveryReadSeesTheFileAsItIsNow) {
  const bool settled = GetParam();
  for (const Change& change : kChanges) {
    const fs::path folder = root_.Path() / change.name;
    fs::create_directory(folder);
    chmod(folder.c_str(), 0700);
    UseRegistry(folder);
    ASSERT_EQ(SetV(u"mine"), ERROR_SUCCESS) << change.name;
    ASSERT_EQ(QueryV(), u"mine") << change.name;
  }
  // Long enough that the next reads find the files older than any timestamp granularity.
  if (settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    UseRegistry(root_.Path() / change.name);
    ASSERT_EQ(QueryV(), u"mine");
    change.apply(root_.Path() / change.name / "user.json");
    EXPECT_EQ(QueryV(), change.seen);
    EXPECT_EQ(QueryV(), change.seen) << "and again";
  }
  UseRegistry(root_.Path());
}

INSTANTIATE_TEST_SUITE_P(Reads, HiveCacheTest, ::testing::Values(false, true), [](const auto& row) {
  return row.param ? "AfterTheFileSettled" : "RightAfterAWrite";
});

} // namespace
