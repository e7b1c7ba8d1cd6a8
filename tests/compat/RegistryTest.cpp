/*
 * Drives the registry functions against hives kept as JSON files under a temporary root, and
 * checks both the returned status and the files on disk. The fixture gives each test its own root
 * and helpers that create keys, write strings and read them back through a newly opened handle,
 * with failures turned into short texts such as "open:2". Later tests go below the API: they edit,
 * damage, lock, link or chown the hive files directly and then expect the next call to refuse them
 * or leave them unchanged. Several expectations depend on the effective user, because root and
 * privileged processes use the class keys differently.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <windows.h>
#include <zevcompat/trust.h>

#include "support/TempRegistryRoot.h"

namespace {

// Several tests spell this path in other letter cases on purpose, to reach the same key.
constexpr const char16_t* kKavio = u"SOFTWARE\\Sorvent\\Kavio";

// A file that cannot be opened gives an empty string, so comparisons of before and after treat a
// missing file and an empty one alike.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so the next registry
  // call sees the whole text. Opening it cuts an existing file to zero and follows a link.
  std::ofstream(path, std::ios::binary) << text;
}

class RegistryTest : public ::testing::Test {
protected:
  // Missing parent keys are created as well. The caller owns the handle and has to close it. A
  // failure is recorded but does not stop the test, since ASSERT cannot be used in a function that
  // returns a value.
  HKEY Create(HKEY root, const char16_t* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
  }
  void SetString(HKEY key, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and includes the terminator: "1" is two characters and so 4 bytes. A
    // null name writes the key's default value.
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
  // The string value, or the status as text when the query fails.
  std::u16string QueryString(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(root, path, 0, KEY_READ, &key);
    // The prefix tells which step failed. "open:2" means the key is not there, while "query:2"
    // means the key opened but has no such value.
    if (status != ERROR_SUCCESS)
      return u"open:" + Number(status);
    // Holds 255 characters and the terminator; a longer value would come back as "query:234".
    char16_t buffer[256];
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the status is looked at, so no return below leaks the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
      return u"query:" + Number(status);
    if (type != REG_SZ)
      return u"type:" + Number(static_cast<LONG>(type));
    return std::u16string(buffer);
  }
  static std::u16string Number(LONG n) {
    // The digits and the minus sign are ASCII, so copying each char into a char16_t is a correct
    // conversion.
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
  }

  // The test framework builds a new fixture for each test, so no keys carry over from one to the
  // next.
  zev::test::TempRegistryRoot root_;
};

TEST_F(RegistryTest, CreateSetQueryAndReopen) {
  DWORD disposition = 0;
  HKEY key = Create(HKEY_CURRENT_USER, kKavio, &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  SetString(key, u"CardReaderClass2", u"1");
  RegCloseKey(key);

  // The same path in other letter cases has to open the existing key instead of adding a second
  // one beside it.
  key = Create(HKEY_CURRENT_USER, u"software\\SORVENT\\kavio", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY)) << "names ignore case";
  RegCloseKey(key);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, u"Software\\Sorvent\\Kavio", u"cardreaderclass2"), u"1");
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, kKavio, u"CardReaderClass2"), u"open:2") << "other hive";

  // The hive file may be read and written by its owner alone.
  struct stat info {};
  ASSERT_EQ(stat(root_.UserHive().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, MissingKeyAndValue) {
  // A value that is not null, so the check below proves that a failed open clears the handle.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKavio, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  key = Create(HKEY_CURRENT_USER, kKavio);
  DWORD size = 4;
  BYTE data[4];
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  // A null name means the default value, which a new key does not have until it is set.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND)
      << "default value";
  EXPECT_EQ(RegDeleteValueW(key, u"Missing"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

struct TypedValue {
  const char* name;
  DWORD type;
  // Raw bytes as the registry stores them, held with an explicit length because zero bytes would
  // end a plain literal early.
  std::string bytes;
};

class RegistryTypes : public RegistryTest, public ::testing::WithParamInterface<TypedValue> {};

TEST_P(RegistryTypes, RoundTripKeepsTypeAndBytes) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kKavio);
  const TypedValue& value = GetParam();
  ASSERT_EQ(RegSetValueExW(key, u"Value", 0, value.type, reinterpret_cast<const BYTE*>(value.bytes.data()),
                           static_cast<DWORD>(value.bytes.size())),
            ERROR_SUCCESS);
  // Closing and opening again makes the value come from the stored hive and not just from the
  // handle that wrote it.
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKavio, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = REG_NONE;
  DWORD size = 0;
  // Without a data buffer the call succeeds and reports only the type and the size needed.
  ASSERT_EQ(RegQueryValueExW(key, u"Value", nullptr, &type, nullptr, &size), ERROR_SUCCESS) << "size query";
  EXPECT_EQ(type, value.type);
  EXPECT_EQ(size, value.bytes.size());
  // For an empty value this is still a pointer that is not null, so the next call asks for data
  // with a size of 0 and is no second size query.
  std::string data(size, '\0');
  ASSERT_EQ(RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(data, value.bytes);
  RegCloseKey(key);
}

// The String row is UTF-16 in little-endian order: six units in 12 bytes, with AC 20 as the euro
// sign and two zero bytes as the terminator. The Dword row is 0x12345678, lowest byte first.
INSTANTIATE_TEST_SUITE_P(Values, RegistryTypes,
                         ::testing::Values(TypedValue{"String", REG_SZ,
                                                      std::string("G\0r\0\xFC\0\xDF\0\xAC\x20\0\0", 12)},
                                           TypedValue{"EmptyString", REG_SZ, std::string("\0\0", 2)},
                                           TypedValue{"Dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
                                           TypedValue{"Binary", REG_BINARY, std::string("\x00\xFF\x10", 3)},
                                           TypedValue{"EmptyBinary", REG_BINARY, std::string()}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RegistryTest, SmallBufferGivesMoreDataAndTheSize) {
  HKEY key = Create(HKEY_CURRENT_USER, kKavio);
  // Nine letters and the terminator are 10 characters: 20 bytes in the wide form and 10 in the
  // ANSI form. Both buffers below are too small, at 8 and 4 bytes.
  SetString(key, u"Name", u"Chipkarte");
  char16_t buffer[4];
  DWORD size = sizeof buffer;
  DWORD type = REG_NONE;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  char narrow[4];
  // The size is both input and output, and the call above has left 20 in it, so it must be set
  // again before each query.
  size = sizeof narrow;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  // A data buffer without a size pointer is refused, because the function could not know how much
  // fits.
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryTest, AnsiFormsConvertWith1252) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Sorvent\\Kavio\\PIN_EG", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The e is written as \x65 because a plain e after \xDF would be read as another hex digit. \x80
  // is the euro sign in code page 1252. With the terminator the text has 8 bytes.
  const char text[] = "Gr\xFC\xDF\x65 \x80";
  ASSERT_EQ(RegSetValueExA(key, "Kart\xE9", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "Leer", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio\\PIN_EG", u"Karté"), u"Grüße €");

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Sorvent\\Kavio\\PIN_EG", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char buffer[32];
  DWORD size = sizeof buffer;
  // The name was stored with a small accented letter and is asked for with the capital one, so
  // ignoring case has to work beyond ASCII too.
  ASSERT_EQ(RegQueryValueExA(key, "KART\xC9", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(buffer, text);
  size = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(key, "Leer", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 1u) << "the terminator alone";
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeleteValueAndTree) {
  HKEY key = Create(HKEY_CLASSES_ROOT, u"CLSID\\{1}\\InprocServer32");
  SetString(key, nullptr, u"/usr/lib/libx.so");
  SetString(key, u"ThreadingModel", u"Apartment");
  EXPECT_EQ(RegDeleteValueW(key, u"threadingmodel"), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, u"CLSID\\{1}\\InprocServer32", u"ThreadingModel"), u"query:2");
  RegCloseKey(key);
  // A sibling whose name differs in one character, to show that deleting {1} takes only that tree.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, u"CLSID\\{2}"));

  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"clsid\\{1}"), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, u"CLSID\\{1}\\InprocServer32", nullptr), u"open:2");
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{2}", 0, KEY_READ, &key), ERROR_SUCCESS)
      << "sibling stays";
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{1}"), ERROR_FILE_NOT_FOUND);

  key = Create(HKEY_CURRENT_USER, kKavio);
  SetString(key, u"A", u"1");
  // The path starts at an open key here, not at one of the predefined roots. The new handle is
  // closed at once, since only the key's existence matters.
  RegCloseKey(Create(key, u"Sub"));
  // A null subkey removes the values and subkeys but keeps the key, so the next query gives
  // "query:2" and not "open:2".
  EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_SUCCESS) << "empties the key itself";
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, kKavio, u"A"), u"query:2");
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio\\Sub", nullptr), u"open:2");
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeleteKeyOnlyWithoutSubkeysAndCountsOfTheMergedView) {
  // The user's hive gets A and C and the machine's B and A. Adding up would give 4 subkeys, the
  // merged view has 3 and the machine alone 2.
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\A"));
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\C"));
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\B");
  SetString(key, u"V", u"x");
  RegCloseKey(key);
  key = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\A");
  RegCloseKey(key);
  HKEY classes = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &classes), ERROR_SUCCESS);
  // Starting from 99 makes the later count of 0 values a real answer and not a variable left
  // untouched.
  DWORD subKeys = 99, values = 99;
  EXPECT_EQ(RegQueryInfoKeyW(classes, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // A privileged process reads the machine's classes alone; else A of both hives counts once.
  EXPECT_EQ(subKeys, ZevIsPrivilegedProcess() ? 2u : 3u);
  // Only values of CLSID itself count; V belongs to its subkey B.
  EXPECT_EQ(values, 0u);
  RegCloseKey(classes);

  // Unlike RegDeleteTreeW, this call refuses a key that still has subkeys, here A and B.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID"), ERROR_ACCESS_DENIED)
      << "it has subkeys";
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\B"), ERROR_SUCCESS)
      << "values go with the key";
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\B", u"V"), u"open:2");
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\B"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ClassesRootReadsUserOverMachine) {
  HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Classes\\Sorvent.Test.1");
  HKEY machine = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Sorvent.Test.1");
  SetString(user, nullptr, u"user");
  SetString(machine, nullptr, u"machine");
  // This value exists only in the machine's key, although both hives have the key itself.
  SetString(machine, u"OnlyMachine", u"from machine");
  RegCloseKey(user);
  RegCloseKey(machine);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\MachineOnly"));

  // A privileged process reads the machine's classes alone: a user's would choose what it loads.
  const bool privileged = ZevIsPrivilegedProcess();
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, u"Sorvent.Test.1", nullptr), privileged ? u"machine" : u"user");
  // The merge works value by value: a user key of the same name does not hide machine values that
  // it lacks.
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, u"sorvent.test.1", u"OnlyMachine"), u"from machine");
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly"));
  // The key was created without a default value, so "query:2" proves that the merged view found
  // it, while "open:2" means that it was not seen.
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, u"UserOnly", nullptr), privileged ? u"open:2" : u"query:2");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"MachineOnly", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);

  key = Create(HKEY_CLASSES_ROOT, u"Written");
  SetString(key, nullptr, u"x");
  RegCloseKey(key);
  // New class keys go to the machine's hive for root and to the user's for everyone else. The
  // second query below makes sure that they do not land in both.
  const HKEY expected = geteuid() == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const HKEY other = geteuid() == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  EXPECT_EQ(QueryString(expected, u"Software\\Classes\\Written", nullptr), u"x");
  EXPECT_EQ(QueryString(other, u"Software\\Classes\\Written", nullptr), u"open:2");
}

TEST_F(RegistryTest, HandleRulesAndWrongTypes) {
  HKEY key = Create(HKEY_CURRENT_USER, kKavio);
  const BYTE three[3] = {1, 2, 3};
  EXPECT_EQ(RegSetValueExW(key, u"N", 0, REG_DWORD, three, 3), ERROR_INVALID_PARAMETER) << "DWORD of 3 bytes";
  EXPECT_EQ(RegSetValueExW(key, u"N", 0, 7, three, 3), ERROR_INVALID_PARAMETER) << "unsupported type";
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, u"CardReaderClass2", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // 4 is REG_DWORD: the value is there but is no string.
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, kKavio, u"CardReaderClass2"), u"type:4");

  // Opened for reading only, so the write that follows is refused although the same user could
  // open the key for writing.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKavio, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  // Removes the parent from under the handle that is still open.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent"), ERROR_SUCCESS);
  DWORD size = 0;
  // A handle whose key is gone has its own error and can still be closed. Only after closing does
  // it become an invalid handle.
  EXPECT_EQ(RegQueryValueExW(key, u"N", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "closed twice";
  EXPECT_EQ(RegQueryValueExW(key, u"N", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

// A user hive of `depth` keys nested in each other, each named `name`.
std::string NestedKeys(std::size_t depth, const std::string& name = "k") {
  // A depth of 1 gives {"keys": {"k": {}}}. The outermost object is the hive's root and does not
  // count as a level; each level opens two braces, so two are closed for it.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += "{\"keys\": {\"" + name + "\": ";
  text += "{}";
  for (std::size_t i = 0; i < depth; ++i)
    text += "}}";
  return text;
}

// The key path of `depth` parts, each named `name`.
std::u16string NestedPath(std::size_t depth, const std::u16string& name = u"k") {
  // The first part is already in place, so the loop starts at 1: a depth of 3 gives k\k\k.
  std::u16string path = name;
  for (std::size_t i = 1; i < depth; ++i)
    path += u"\\" + name;
  return path;
}

TEST_F(RegistryTest, KeysStayWithinTheLimitsOfWindows) {
  // The pairs sit on both sides of each limit: 512 levels and 255 characters are still allowed,
  // one more is not. The 20000 levels show that a path far too deep gives the same error.
  const struct {
    const char* name;
    std::u16string path;
    LONG status;
  } cases[] = {
      {"FiveHundredTwelveLevels", NestedPath(512), ERROR_SUCCESS},
      {"FiveHundredThirteenLevels", NestedPath(513), ERROR_INVALID_PARAMETER},
      {"TwentyThousandLevels", NestedPath(20000), ERROR_INVALID_PARAMETER},
      {"NameOf255Characters", u"Software\\" + std::u16string(255, u'n'), ERROR_SUCCESS},
      {"NameOf256Characters", u"Software\\" + std::u16string(256, u'n'), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again in each round, because the cases share one hive and the successful ones change
    // it.
    const std::string before = ReadFile(root_.UserHive());
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              c.status);
    if (c.status != ERROR_SUCCESS) {
      EXPECT_EQ(ReadFile(root_.UserHive()), before) << "nothing written";
      continue;
    }
    SetString(key, u"V", u"deep");
    RegCloseKey(key);
    // Reading has limits of its own, tested with broken hives below, so whatever may be written
    // must also be accepted when it is read.
    EXPECT_EQ(QueryString(HKEY_CURRENT_USER, c.path.c_str(), u"V"), u"deep") << "the hive reads back";
  }
}

// Another process deletes the key while RegSetValueEx waits for the hive's lock: the value must
// not bring the key back.
TEST_F(RegistryTest, SetValueDoesNotRecreateAKeyDeletedMeanwhile) {
  RegCloseKey(Create(HKEY_CURRENT_USER, kKavio));
  HKEY key = Create(HKEY_CURRENT_USER, kKavio);
  // The hive's lock is a file beside it. A flock belongs to the open file description, so this
  // descriptor keeps out the writer thread even though both are in one process.
  const int lock = open((root_.UserHive().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // No Windows status is -1, so this value would show that the writer never stored a result.
  std::atomic<LONG> status{-1};
  std::thread writer([&] {
    const std::u16string text = u"x";
    status = RegSetValueExW(key, u"V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  });
  // Gives the writer time to reach the lock. If it starts later than this, it finds the key
  // already gone and the test passes without having tried the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A valid hive without any keys, written past the API as another process would leave it.
  WriteFile(root_.UserHive(), "{}");
  // Has to come before the join, because the writer is waiting for this lock.
  flock(lock, LOCK_UN);
  close(lock);
  writer.join();
  EXPECT_EQ(status, ERROR_KEY_DELETED);
  // Compared byte for byte: even an empty key or a reformatted file would show that the refused
  // write touched the hive.
  EXPECT_EQ(ReadFile(root_.UserHive()), "{}");
  RegCloseKey(key);
}

// A lock file others can open is one they can hold (flock needs only a descriptor for reading):
// it is narrowed to its owner, and a holder that does not let go ends the wait with an error.
TEST_F(RegistryTest, HiveLockIsTheOwnersAloneAndItsWaitEnds) {
  // Creating a key also leaves the lock file behind, which the next steps open up and hold.
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, kKavio));
  const std::string before = ReadFile(root_.MachineHive());
  const std::string lockPath = root_.MachineHive().string() + ".lock";
  chmod(lockPath.c_str(), 0644);
  const int holder = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  HKEY key = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SHARING_VIOLATION);
  // A generous limit that only tells a wait that ends from one that does not; the steady clock is
  // not moved by changes of the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the wait is bounded";
  EXPECT_EQ(ReadFile(root_.MachineHive()), before);
  struct stat info {};
  ASSERT_EQ(stat(lockPath.c_str(), &info), 0);
  // The mask includes the set-id and sticky bits, so the mode has to be 0600 exactly.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Closing the only descriptor drops the lock, and the create that follows shows that the timeout
  // left nothing blocked.
  close(holder);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Other"));
}

// A full disk leaves the hive as it was and says so. The disk is a tiny tmpfs over the registry
// folder, mounted in a mount namespace of a child process (root only).
TEST_F(RegistryTest, FullDiskLeavesTheHiveAndSaysSo) {
  // An exit code of its own lets the parent tell "could not set up" from success (0) and failure
  // (1).
  constexpr int kNoTmpfs = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: first a separate mount namespace, then all mounts made private so that
    // nothing spreads back to the parent, then the tmpfs over the registry folder. The mount
    // disappears with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", root_.Path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      _exit(kNoTmpfs);
    // The new tmpfs is empty and hides the folder's old content, so the hive is created on the
    // small disk while it still has room.
    RegCloseKey(Create(HKEY_CURRENT_USER, kKavio));
    const std::string before = ReadFile(root_.UserHive());
    const int filler = open((root_.Path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    // Short writes go on; the loop ends when a write stores nothing or fails because the disk is
    // full.
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    // With the terminator these are 4002 bytes, space that the filler has already taken.
    const std::u16string text(2000, u'v');
    HKEY key = Create(HKEY_CURRENT_USER, kKavio);
    const LONG status = RegSetValueExW(key, u"V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                       static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    // A failed write has to leave the old hive as it was and also remove its temporary file beside
    // it.
    const bool left =
        ReadFile(root_.UserHive()) == before && !std::filesystem::exists(root_.UserHive().string() + ".tmp");
    // Failures recorded in the child do not reach the parent, so the exit code carries the whole
    // result. _exit skips the destructors and exit handlers of the copied process.
    _exit(status == ERROR_DISK_FULL && left ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal fails here and is not mistaken for one of the exit codes.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoTmpfs)
    GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "ERROR_DISK_FULL, the hive unchanged and no temporary left";
}

// Whoever may change a hive could hand us a hive of theirs: such hives, and links, are refused.
TEST_F(RegistryTest, HivesOthersCouldChangeAreRefused) {
  namespace fs = std::filesystem;
  // The file that the link cases point to; it lies inside the registry folder.
  const fs::path other = root_.Path() / "other.json";
  const struct {
    const char* name;
    std::function<void()> damage;
    bool onlyAsRoot;
  } cases[] = {
      {"FolderWritableByGroup", [&] { chmod(root_.Path().c_str(), 0770); }, false},
      {"FolderIsALink",
       [&] {
         // The folder keeps its content and its mode under the new name, so the link itself is the
         // only thing to object to.
         fs::rename(root_.Path(), root_.Path().string() + ".moved");
         fs::create_directory_symlink(root_.Path().string() + ".moved", root_.Path());
       },
       false},
      {"FileWritableByOthers", [&] { chmod(root_.UserHive().c_str(), 0646); }, false},
      {"FileIsALink",
       [&] {
         fs::rename(root_.UserHive(), other);
         fs::create_symlink(other, root_.UserHive());
       },
       false},
      {"LockIsALink",
       [&] {
         // Known content in the link's target, so that a write or a truncation through the link
         // can be noticed.
         WriteFile(other, "untouched");
         fs::remove(root_.UserHive().string() + ".lock");
         fs::create_symlink(other, root_.UserHive().string() + ".lock");
       },
       false},
      {"FileOfAnotherUser", [&] { chown(root_.UserHive().c_str(), 65534, 65534); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root may give a file to another user, so without root this case would change nothing.
    if (c.onlyAsRoot && geteuid() != 0)
      continue;
    HKEY key = Create(HKEY_CURRENT_USER, kKavio);
    SetString(key, u"V", u"mine");
    RegCloseKey(key);
    c.damage();
    // Read after the damage and through any link, so it is the state that the refused call must
    // preserve.
    const std::string before = ReadFile(root_.UserHive());
    // The lock case checks only writing and makes no statement about reads. For the others, 5 is
    // ERROR_ACCESS_DENIED.
    if (std::string(c.name) != "LockIsALink") {
      EXPECT_EQ(QueryString(HKEY_CURRENT_USER, kKavio, u"V"), u"open:5");
    }
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadFile(root_.UserHive()), before);
    if (fs::exists(other)) {
      EXPECT_NE(ReadFile(other), "") << "a link's target is never written";
    }
    // The real folder has to be back in its place before the mode and the files below are reset,
    // because those paths go through it.
    if (fs::is_symlink(root_.Path())) {
      fs::remove(root_.Path());
      fs::rename(root_.Path().string() + ".moved", root_.Path());
    }
    chmod(root_.Path().c_str(), 0700);
    // Removing a link removes the link and not its target, and a missing file is no error. The
    // next case therefore starts without hive, lock or target.
    fs::remove(root_.UserHive());
    fs::remove(root_.UserHive().string() + ".lock");
    fs::remove(other);
  }
}

// A root process must not let a user's environment choose its registry, nor silently fall back to
// its own when asked for another.
TEST_F(RegistryTest, RootRefusesARegistryFolderOfAnotherUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the rule of root";
  // Created while the folder still belongs to root, so the key exists and the later refusal cannot
  // be a plain "not found".
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\ZevTestOfAnotherUser");
  RegCloseKey(key);
  // The files are handed over as well as the folder, so the whole registry looks like one that
  // another user has prepared.
  for (const auto& entry : std::filesystem::directory_iterator(root_.Path()))
    chown(entry.path().c_str(), 65534, 65534);
  chown(root_.Path().c_str(), 65534, 65534);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZevTestOfAnotherUser", 0, KEY_READ, &key),
            ERROR_ACCESS_DENIED);
  // The machine's hive is refused in the same way, and creating a key does not quietly use some
  // other folder.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZevTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_ACCESS_DENIED);
  chown(root_.Path().c_str(), 0, 0);
}

struct BrokenHive {
  const char* name;
  std::string text;
  // The one status that opening, creating and setting must all report for this text.
  LONG status;
};

class RegistryBrokenHive : public RegistryTest, public ::testing::WithParamInterface<BrokenHive> {};

TEST_P(RegistryBrokenHive, IsReportedAndLeftUntouched) {
  WriteFile(root_.UserHive(), GetParam().text);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKavio, 0, KEY_READ, &key), GetParam().status);
  // If creating a key took the unreadable hive for an empty one, saving it would wipe out what the
  // file holds.
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, u"Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      GetParam().status);
  const DWORD one = 1;
  // Writes straight to the predefined root, so no failed open comes first and the set call itself
  // has to report the broken hive.
  EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            GetParam().status);
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, u"Anything", nullptr),
            ZevIsPrivilegedProcess() ? u"open:2" : u"open:" + Number(GetParam().status))
      << "the merged view reports it too, where it reads the user's hive";
  // Compared with the exact text after all the calls, so not even a repair or a reformat is
  // allowed.
  EXPECT_EQ(ReadFile(root_.UserHive()), GetParam().text);
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, kKavio, nullptr), u"open:2") << "the other hive still works";
}

// Text that ends too early is ERROR_BADDB, and JSON that does not fit a hive is
// ERROR_REGISTRY_CORRUPT. A million open brackets give the second although they never close, so
// the depth is refused before the end is reached. Kavio and KAVIO clash because names ignore case.
// The last row is an empty hive followed by 5 MiB of spaces, so only its size can be wrong.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryBrokenHive,
    ::testing::Values(
        BrokenHive{"NotJson", "{\"keys\": {\"SOFTWARE\": ", ERROR_BADDB},
        BrokenHive{"Empty", "", ERROR_BADDB},
        BrokenHive{"KeysNotAnObject", "{\"keys\": 5}", ERROR_REGISTRY_CORRUPT},
        BrokenHive{"TopLevelArray", "[1, 2]", ERROR_REGISTRY_CORRUPT},
        BrokenHive{"DwordAsText", R"({"values": {"N": {"type": "REG_DWORD", "data": "1"}}})",
                   ERROR_REGISTRY_CORRUPT},
        BrokenHive{"BadHex", R"({"values": {"B": {"type": "REG_BINARY", "data": "0G"}}})",
                   ERROR_REGISTRY_CORRUPT},
        BrokenHive{"UnknownType", R"({"values": {"B": {"type": "REG_LINK", "data": ""}}})",
                   ERROR_REGISTRY_CORRUPT},
        BrokenHive{"SameNameTwice", R"({"keys": {"Kavio": {}, "KAVIO": {}}})", ERROR_REGISTRY_CORRUPT},
        BrokenHive{"FiveHundredThirteenLevels", NestedKeys(513), ERROR_REGISTRY_CORRUPT},
        BrokenHive{"TwentyThousandLevels", NestedKeys(20000), ERROR_REGISTRY_CORRUPT},
        BrokenHive{"KeyNameOf256Characters", NestedKeys(1, std::string(256, 'n')), ERROR_REGISTRY_CORRUPT},
        // Valid JSON, but no hive: read as an empty hive, the next write would replace it.
        BrokenHive{"OtherMembers", R"({"name": "a file of another program"})", ERROR_REGISTRY_CORRUPT},
        BrokenHive{"ValueWithOtherMembers",
                   R"({"values": {"V": {"type": "REG_SZ", "data": "x", "note": "y"}}})",
                   ERROR_REGISTRY_CORRUPT},
        BrokenHive{"MillionBrackets", std::string(1000000, '['), ERROR_REGISTRY_CORRUPT},
        BrokenHive{"LargerThanAnyHive", "{}" + std::string(5 * 1024 * 1024, ' '), ERROR_FILE_TOO_LARGE}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RegistryTest, HandEditedHiveIsRead) {
  // Keys without "values", a value without sibling "keys" and a line break in the middle are all
  // fine: a hive need not look the way the library writes it.
  WriteFile(root_.MachineHive(), R"({"keys": {"SOFTWARE": {"keys": {"Sorvent": {"keys": {"Kavio": {"values": {
      "CardReaderClass2": {"type": "REG_SZ", "data": "1"}}}}}}}}})");
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, kKavio, u"CardReaderClass2"), u"1");
}

} // namespace
