/*
 * Writes one registry hive from several processes or threads at once and checks that no value is
 * lost, that a killed writer leaves the hive readable and unlocked, and that readers never see a
 * counter run backwards. Each test sets up its temporary registry root before it forks or starts
 * threads, so all of them work on the same files. Child processes report through their exit status
 * and threads through atomic counters, while the assertions stay in the parent process and its
 * main thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "support/TempRegistryRoot.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Sorvent\\Concurrency";

// The status is dropped, so callers have to test the handle for null. They also own it and close
// it, unless their process ends first.
HKEY OpenWritable() {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

// Opens the key anew for each read and returns the status of the first step that fails. The result
// of RegCloseKey is ignored so that it cannot hide the one of the query.
LONG ReadNumber(const char* name, DWORD* number) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS)
    return status;
  DWORD size = sizeof *number;
  status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(number), &size);
  RegCloseKey(key);
  return status;
}

// Each child writes its own values into the same key and exits with the number of failed writes.
pid_t StartWriter(int writer, int writes) {
  const pid_t pid = fork();
  // Takes the parent out, and also a failed fork: its -1 is caught by the caller's check for a
  // positive ID.
  if (pid != 0)
    return pid;
  HKEY key = OpenWritable();
  int failures = key ? 0 : writes;
  for (int i = 0; key && i < writes; ++i) {
    // The writer's number keeps the names apart (w0_7, w1_7), so a missing value means that one
    // process overwrote the other's update of the hive.
    const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
    const DWORD value = static_cast<DWORD>(i);
    if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value) != ERROR_SUCCESS)
      ++failures;
  }
  // An exit status keeps only 8 bits, so 256 failures would read as 0 without the cap. _exit also
  // skips the destructors and exit handlers the child inherited from the test program.
  _exit(failures > 255 ? 255 : failures);
}

TEST(RegistryConcurrencyTest, TwoProcessesWritingOneHiveLoseNothing) {
  zev::test::TempRegistryRoot root;
  constexpr int kWrites = 200;
  const pid_t writers[] = {StartWriter(0, kWrites), StartWriter(1, kWrites)};
  for (const pid_t pid : writers) {
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed writes";
  }
  int missing = 0;
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < kWrites; ++i) {
      // No writer stores this number, so a read that succeeds without filling the value counts as
      // missing too.
      DWORD value = 0xFFFFFFFF;
      const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
      if (ReadNumber(name.c_str(), &value) != ERROR_SUCCESS || value != static_cast<DWORD>(i))
        ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

TEST(RegistryConcurrencyTest, WriterKilledMidWayLeavesAReadableHive) {
  zev::test::TempRegistryRoot root;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Large values make each replacement slow enough to be caught in the middle.
    HKEY key = OpenWritable();
    const std::vector<BYTE> blob(256 * 1024, 0x5A);
    for (DWORD i = 1; key && i < 100000; ++i) {
      RegSetValueExA(key, "Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
      RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
    }
    _exit(0);
  }
  DWORD counter = 0;
  // Waits until at least five rounds are on disk. Failed reads count as 0, since the key may not
  // exist yet, and 20000 sleeps of 1 ms bound the wait to a little over 20 seconds.
  for (int poll = 0; poll < 20000 && counter < 5; ++poll) {
    if (ReadNumber("Counter", &counter) != ERROR_SUCCESS)
      counter = 0;
    usleep(1000);
  }
  // SIGKILL leaves the writer no chance to clean up. It comes before the check of counter, because
  // a failed assertion returns at once and would leave the child running.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_GE(counter, 5u) << "the writer never got going";

  DWORD after = 0;
  ASSERT_EQ(ReadNumber("Counter", &after), ERROR_SUCCESS);
  // The writer may have got further between the last poll and the signal, so a higher number is
  // fine. A lower one would mean that a finished write was undone.
  EXPECT_GE(after, counter);
  HKEY key = OpenWritable();
  ASSERT_NE(key, nullptr);
  const DWORD mine = 7;
  EXPECT_EQ(RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mine), sizeof mine),
            ERROR_SUCCESS)
      << "the dead writer's lock is gone";
  RegCloseKey(key);
  EXPECT_EQ(ReadNumber("Counter", &after), ERROR_SUCCESS);
  EXPECT_EQ(after, mine);
}

// Threads of one process share the parsed hives: while one writes, the others read every value in
// the order it was written and never a failure.
TEST(RegistryConcurrencyTest, ThreadsReadWhileOneWrites) {
  zev::test::TempRegistryRoot root;
  HKEY key = OpenWritable();
  ASSERT_NE(key, nullptr);
  constexpr DWORD kLast = 100;
  // The value has to exist before the readers start, as they count a missing one as a failure.
  DWORD zero = 0;
  ASSERT_EQ(RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero),
            ERROR_SUCCESS);
  std::atomic<int> failures{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&] {
      DWORD last = 0;
      // A reader ends once it has seen 100. The test of failures is the way out when a write fails
      // and 100 may never appear.
      while (last < kLast && failures == 0) {
        DWORD counter = 0;
        if (ReadNumber("Counter", &counter) != ERROR_SUCCESS)
          ++failures;
        // Repeated and skipped numbers are allowed: 3, 3, 7 passes, while 7 followed by 6 is
        // counted.
        if (counter < last)
          ++backwards;
        last = counter;
      }
    });
  }
  for (DWORD i = 1; i <= kLast; ++i) {
    if (RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i) !=
        ERROR_SUCCESS)
      ++failures;
  }
  for (std::thread& reader : readers)
    reader.join();
  RegCloseKey(key);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(backwards, 0);
}

} // namespace
