// The store of GD write-protection codes: sealed per user, plain values still read, the shared
// issuer code from its own file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zevcompat/trust.h>

#include "GDCardScript.h"
#include "cards/GDWriteProtectionStore.h"
#include "cards/UserProtectionKey.h"

namespace zev::test {
namespace {

using cards::GDWriteProtectionStore;
using State = GDWriteProtectionStore::State;

// Card number under which the codes are filed: the tests use it as the registry value name below
// kPinEgKey.
constexpr std::u16string_view kCid = u"0123456789ABCDEF01234567";

crypto::SecureBytes Code(std::initializer_list<std::uint8_t> bytes) {
  return crypto::SecureBytes(bytes);
}

// Reads raw bytes. A file that cannot be opened gives an empty string, in which a search finds
// nothing, so a test for absence first needs to know that the text is not empty.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so registry is a fresh temporary root and no
// stored value or key carries over from one test to the next.
class GDWriteProtectionStoreTest : public ::testing::Test {
protected:
  TempRegistryRoot registry;
};

TEST_F(GDWriteProtectionStoreTest, StoredCodeReadsBackAndIsNeverOnDiskInTheClear) {
  // The bytes give hex text with letters, so upper and lower case differ, and include 0x00, which
  // a search through a C string would stop at.
  const crypto::SecureBytes code = Code({0x5E, 0xC2, 0xE7, 0x5E, 0xC2, 0xE7, 0x00, 0x42});
  GDWriteProtectionStore::StoreCode(kCid, code);

  const GDWriteProtectionStore::Entry entry = GDWriteProtectionStore::Read(kCid);
  EXPECT_EQ(entry.state, State::Code);
  EXPECT_EQ(entry.code, code);

  const std::string hive = Contents(registry.UserHive());
  ASSERT_FALSE(hive.empty());
  for (const char* clear : {"5EC2E75EC2E70042", "5ec2e75ec2e70042"})
    EXPECT_EQ(hive.find(clear), std::string::npos) << "the hive holds the code in the clear";
  // Searches for the raw bytes as well as the hex text. Building the string from iterators keeps
  // the 0x00 and the 0x42 behind it.
  EXPECT_EQ(hive.find(std::string(code.begin(), code.end())), std::string::npos);

  // The key sits beside the user's hive, readable by the user alone.
  const std::filesystem::path key = cards::UserProtectionKey::Path();
  EXPECT_EQ(key.parent_path(), registry.UserHive().parent_path());
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(GDWriteProtectionStoreTest, SealedValueOpensOnlyUnderItsOwnNameAndKey) {
  GDWriteProtectionStore::StoreCode(kCid, Code({1, 2, 3, 4, 5, 6, 7, 8}));
  // Kept aside because the steps below overwrite the stored value and later need the intact one
  // again.
  const std::u16string sealed = PinEgValue(std::u16string(kCid));

  // Differs from kCid in the first six digits alone and has the same length, so the refusal can
  // come from the name and not from the shape of the value.
  const std::u16string otherCard = u"FFFFFF6789ABCDEF01234567";
  SetRegistryString(HKEY_CURRENT_USER, kPinEgKey, otherCard, sealed);
  EXPECT_EQ(GDWriteProtectionStore::Read(otherCard).state, State::Unusable);

  std::u16string tampered = sealed;
  // A last character '0' becomes '1' and any other becomes '0', so the text is sure to change
  // while its length stays the same.
  tampered.back() = tampered.back() == u'0' ? u'1' : u'0';
  SetRegistryString(HKEY_CURRENT_USER, kPinEgKey, std::u16string(kCid), tampered);
  EXPECT_EQ(GDWriteProtectionStore::Read(kCid).state, State::Unusable);

  // The intact value goes back first. Otherwise the tampered one would still be there and Unusable
  // would say nothing about the removed key.
  SetRegistryString(HKEY_CURRENT_USER, kPinEgKey, std::u16string(kCid), sealed);
  std::filesystem::remove(cards::UserProtectionKey::Path());
  EXPECT_EQ(GDWriteProtectionStore::Read(kCid).state, State::Unusable);
}

// Sets an environment variable for the scope and restores it afterwards.
class ScopedVariable {
public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not outlive
    // a change to the environment.
    if (const char* old = std::getenv(name))
      previous_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // An empty optional means the variable was not set before. It is then removed rather than set
    // to "", since getenv tells the two apart.
    if (previous_)
      setenv(name_, previous_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
  // Holds the caller's pointer, not a copy, so the name must outlive the object; the string
  // literals used here do.
  const char* name_;
  std::optional<std::string> previous_;
};

// A root process keeps its key where the hives' rules put it, never where its environment points.
TEST_F(GDWriteProtectionStoreTest, PrivilegedProcessTakesTheKeyFolderFromNoVariable) {
  if (!ZevIsPrivilegedProcess())
    GTEST_SKIP() << "runs as root";
  // Both folders lie below the temporary root but differ from it, so a path taken from either
  // variable would fail the comparison that follows.
  const ScopedVariable home("HOME", (registry.Path() / "home").string());
  const ScopedVariable config("XDG_CONFIG_HOME", (registry.Path() / "config").string());
  // The test's own registry: a folder root alone can change.
  EXPECT_EQ(cards::UserProtectionKey::Path(), (registry.Path() / "zevsecurity-user.key").string());

  // A folder others may change gives no key at all.
  ASSERT_EQ(chmod(registry.Path().c_str(), 0777), 0);
  // The refusal shows in three ways: an empty path, a Load without result, and an exception from
  // LoadOrCreate, which must deliver a key or fail.
  EXPECT_EQ(cards::UserProtectionKey::Path(), "");
  EXPECT_FALSE(cards::UserProtectionKey::Load());
  EXPECT_THROW(cards::UserProtectionKey::LoadOrCreate(), svCOM::Exception);
  ASSERT_EQ(chmod(registry.Path().c_str(), 0700), 0);

  // Without ZEV_COMPAT_ROOT the home folder comes from the user database.
  const ScopedVariable none("ZEV_COMPAT_ROOT", "");
  // HOME and XDG_CONFIG_HOME still point into the temporary root here, so a match with pw_dir
  // shows that neither was used.
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(cards::UserProtectionKey::Path(),
            std::string(user->pw_dir) + "/.config/zevsecurity/zevsecurity-user.key");
}

struct StoredCase {
  const char* name;
  const char16_t* value; // nullptr: no value
  State state;
};

class GDStoredValueTest : public GDWriteProtectionStoreTest,
                          public ::testing::WithParamInterface<StoredCase> {};

TEST_P(GDStoredValueTest, Reads) {
  const StoredCase& c = GetParam();
  // A null value writes nothing, which must read as Missing; an empty string is written and must
  // read as Unusable.
  if (c.value)
    SetRegistryString(HKEY_CURRENT_USER, kPinEgKey, std::u16string(kCid), c.value);
  const GDWriteProtectionStore::Entry entry = GDWriteProtectionStore::Read(kCid);
  EXPECT_EQ(entry.state, c.state);
  // Both Code rows spell the same sixteen digits, so one expected value of eight bytes serves for
  // upper and lower case.
  if (c.state == State::Code) {
    EXPECT_EQ(entry.code, Code({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, GDStoredValueTest,
                         ::testing::Values(StoredCase{"Missing", nullptr, State::Missing},
                                           StoredCase{"PlainUpper", u"0123456789ABCDEF", State::Code},
                                           StoredCase{"PlainLower", u"0123456789abcdef", State::Code},
                                           StoredCase{"Marker", u"?", State::Unusable},
                                           StoredCase{"Empty", u"", State::Unusable},
                                           StoredCase{"FifteenDigits", u"0123456789ABCDE", State::Unusable},
                                           StoredCase{"NotHex", u"0123456789ABCDEG", State::Unusable},
                                           StoredCase{"BrokenSeal", u"ZEV1:00", State::Unusable}),
                         RowName());

TEST_F(GDWriteProtectionStoreTest, ValueOfAnotherTypeCountsAsMissing) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, kPinEgKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // A number stored under the card's own name: the value exists, but not as text, and must read
  // like no value, not like a broken one.
  const DWORD number = 7;
  const std::u16string name(kCid);
  ASSERT_EQ(
      RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
      ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(GDWriteProtectionStore::Read(kCid).state, State::Missing);
}

TEST_F(GDWriteProtectionStoreTest, MarkerMakesTheCodeUnusable) {
  GDWriteProtectionStore::StoreCode(kCid, Code({1, 2, 3, 4, 5, 6, 7, 8}));
  GDWriteProtectionStore::StoreUnknownMarker(kCid);
  // The marker takes the place of the sealed code under the same name, so the earlier code cannot
  // be read back afterwards.
  EXPECT_EQ(PinEgValue(std::u16string(kCid)), u"?");
  EXPECT_EQ(GDWriteProtectionStore::Read(kCid).state, State::Unusable);
}

TEST_F(GDWriteProtectionStoreTest, IssuerCodeIsSixteenDigitsInAFileOfItsOwn) {
  // No file gives an empty optional. That differs from a malformed file, which throws below.
  EXPECT_FALSE(GDWriteProtectionStore::IssuerCode());
  // The user's hive does not count.
  SetRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Sorvent\\Kavio", u"GDIssuerWriteProtectionCode",
                    u"0123456789ABCDEF");
  EXPECT_FALSE(GDWriteProtectionStore::IssuerCode());
  // A malformed file says so, rather than failing later as a code the card refuses.
  for (const char* malformed : {"0123456789ABCDE", "0123456789ABCDEG", "0123456789ABCDEF0", "",
                                "0123456789ABCDEF\r", "0123456789ABCDEF\n0"}) {
    // The rows are one digit short, a letter beyond F, one digit too many, nothing at all, a
    // trailing carriage return, and more text after a line break.
    registry.WriteIssuerCode(malformed);
    try {
      GDWriteProtectionStore::IssuerCode();
      // Reached when IssuerCode returns instead of throwing. The loop then goes on with the next
      // row.
      ADD_FAILURE() << "used: " << malformed;
    } catch (const svCOM::Exception& e) {
      EXPECT_EQ(e.Code(), E_FAIL) << malformed;
      const Bstr description = Bstr::Attach(e.GetDescription());
      EXPECT_NE(description.View().find(u"is malformed"), std::u16string_view::npos) << malformed;
    }
  }
  // Lower-case digits are accepted too, and "01" to "ef" become the eight bytes expected below.
  registry.WriteIssuerCode("0123456789abcdef");
  const std::optional<crypto::SecureBytes> code = GDWriteProtectionStore::IssuerCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, Code({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  // No hive holds it.
  for (const std::filesystem::path& hive : {registry.UserHive(), registry.MachineHive()})
    EXPECT_EQ(Contents(hive).find("0123456789abcdef"), std::string::npos) << hive;
}

} // namespace
} // namespace zev::test
