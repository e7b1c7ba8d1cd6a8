/*
 * Checks which stored value ReadSetting returns when the user and machine roots hold different
 * things. Each row of kSettings gives the content of both roots and the text expected. The
 * parameterized test writes both with Store, under the fixture's temporary registry root, and only
 * then reads, with "0" as the default.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "config/ReadSetting.h"
#include "support/TempRegistryRoot.h"

namespace {

// A registry value as a test stores it: a string, a number, or nothing.
struct Stored {
  enum Kind { kAbsent, kString, kNumber } kind = kAbsent;
  std::string text;
};

const Stored kAbsent{};
Stored String(std::string text) {
  return {Stored::kString, std::move(text)};
}
// The text stays empty because Store writes a fixed 1 for a number.
const Stored kNumber{Stored::kNumber, {}};

struct SettingCase {
  const char* name;
  Stored user;
  Stored machine;
  std::string expected;
};

void PrintTo(const SettingCase& row, std::ostream* out) {
  *out << row.name;
}

// An empty user value gives way to the machine's, but a number or an overlong text gives an empty
// result without looking further. 259 characters and the NUL make 260 bytes, which still fit; 260
// characters would need 261.
const SettingCase kSettings[] = {
    {"UserValue", String("1"), kAbsent, "1"},
    {"MachineValue", kAbsent, String("1"), "1"},
    {"EmptyUserValueLetsMachineShowThrough", String(""), String("1"), "1"},
    {"NonEmptyUserValueWins", String("0"), String("1"), "0"},
    {"MissingEverywhereGivesDefault", kAbsent, kAbsent, "0"},
    {"EmptyUserValueWithoutMachineGivesDefault", String(""), kAbsent, "0"},
    {"EmptyEverywhereGivesEmpty", String(""), String(""), ""},
    {"NumberGivesEmpty", kNumber, String("1"), ""},
    {"NumberInMachineGivesEmpty", kAbsent, kNumber, ""},
    {"LongestValueThatFits", String(std::string(259, '7')), kAbsent, std::string(259, '7')},
    {"TooLongGivesEmpty", String(std::string(260, '7')), String("1"), ""},
};

// For kAbsent not even the key is created. A failed ASSERT leaves only this function, and the test
// body goes on.
void Store(HKEY root, const Stored& value) {
  if (value.kind == Stored::kAbsent)
    return;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, "SOFTWARE\\Sorvent\\Kavio", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD number = 1;
  // The size of a string counts its NUL, hence size() + 1.
  const LSTATUS status = value.kind == Stored::kString
                             ? RegSetValueExA(key, "CardReaderClass2", 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(value.text.c_str()),
                                              static_cast<DWORD>(value.text.size() + 1))
                             : RegSetValueExA(key, "CardReaderClass2", 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&number), sizeof number);
  EXPECT_EQ(status, ERROR_SUCCESS);
  RegCloseKey(key);
}

class ReadSettingTest : public ::testing::TestWithParam<SettingCase> {
protected:
  zev::test::TempRegistryRoot registry_;
};

TEST_P(ReadSettingTest, ReadsUserBeforeMachine) {
  Store(HKEY_CURRENT_USER, GetParam().user);
  Store(HKEY_LOCAL_MACHINE, GetParam().machine);

  EXPECT_EQ(zev::config::ReadSetting("CardReaderClass2", "0"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReadSettingTest, ::testing::ValuesIn(kSettings),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
