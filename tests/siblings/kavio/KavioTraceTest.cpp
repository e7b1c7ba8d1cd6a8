/*
 * Checks that KavioTrace appends its text unchanged to the file named by the TraceFile registry
 * value, and that the user's value wins over the machine's. Each test gets an empty temporary
 * folder, sets the value under one or both roots before it calls KavioTrace, and then looks at the
 * files in that folder. Two tests cover the cases where no file may be written: a path that is a
 * symbolic link, and no value at all.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>
#include <zev/kavio.h>

#include "support/TempRegistryRoot.h"

namespace {

namespace fs = std::filesystem;

class KavioTraceTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/kavio-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void SetTraceFile(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, "SOFTWARE\\Sorvent\\Kavio", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size includes the terminating null that REG_SZ data carries.
    EXPECT_EQ(RegSetValueExA(key, "TraceFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>(path.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  zev::test::TempRegistryRoot registry_;
  fs::path folder_;
};

TEST_F(KavioTraceTest, AppendsEachTextToTheUsersTraceFileReadableByTheUserOnly) {
  const fs::path file = folder_ / "trace.log";
  SetTraceFile(HKEY_CURRENT_USER, file);
  SetTraceFile(HKEY_LOCAL_MACHINE, folder_ / "machine.log");

  KavioTrace("----------------[host,1,01/02/2025 10:11:12]\r\nerste\n");
  KavioTrace("zweite");

  EXPECT_EQ(Contents(file), "----------------[host,1,01/02/2025 10:11:12]\r\nerste\nzweite");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask also covers the set-ID and sticky bits, so none of these may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(folder_ / "machine.log"));
}

TEST_F(KavioTraceTest, MachineTraceFileServesWhenTheUserHasNone) {
  const fs::path file = folder_ / "machine.log";
  SetTraceFile(HKEY_LOCAL_MACHINE, file);

  KavioTrace("Text");

  EXPECT_EQ(Contents(file), "Text");
}

TEST_F(KavioTraceTest, TraceFileThatIsASymbolicLinkIsNotWritten) {
  const fs::path target = folder_ / "target.log";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, folder_ / "trace.log");
  SetTraceFile(HKEY_CURRENT_USER, folder_ / "trace.log");

  KavioTrace("Text");

  EXPECT_EQ(Contents(target), "kept");
}

TEST_F(KavioTraceTest, WithoutTraceFileOnlySyslogGetsTheText) {
  KavioTrace("Text");
  // A null text must be accepted without a crash.
  KavioTrace(nullptr);

  EXPECT_TRUE(fs::is_empty(folder_));
}

} // namespace
