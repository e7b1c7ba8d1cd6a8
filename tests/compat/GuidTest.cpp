/*
 * Checks the text form of GUIDs and the lookups between class ids and ProgIDs. A string that is
 * not a GUID may still be a ProgID, so the tests that reach the registry first set up a
 * TempRegistryRoot. SetDefault then writes the keys that the lookups read below HKEY_CLASSES_ROOT.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <objbase.h>

#include "support/TempRegistryRoot.h"

namespace {

constexpr CLSID kClass = {0x0A1B2C3D, 0x4E5F, 0x6071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
constexpr const char16_t* kClassText = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// A failed ASSERT here ends only this helper; the calling test goes on.
void SetDefault(const std::u16string& path, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  // The size is in bytes and includes the terminator: "Sorvent.Test.1" has 14 characters and is
  // stored as 30 bytes. The null name selects the key's default value.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(GuidTest, StringFormRoundTrips) {
  OLECHAR text[39];
  // 36 characters, two braces and the terminator make 39.
  ASSERT_EQ(StringFromGUID2(kClass, text, 39), 39);
  EXPECT_EQ(std::u16string(text), kClassText);
  EXPECT_EQ(StringFromGUID2(kClass, text, 38), 0) << "no room for the terminator";

  CLSID parsed{};
  ASSERT_EQ(CLSIDFromString(kClassText, &parsed), S_OK);
  EXPECT_TRUE(IsEqualCLSID(parsed, kClass));
  ASSERT_EQ(CLSIDFromString(u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", &parsed), S_OK) << "lower case";
  EXPECT_EQ(parsed, kClass);
  EXPECT_NE(parsed, CLSID_NULL);
  EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
  EXPECT_EQ(parsed, CLSID_NULL);
}

TEST(GuidTest, MalformedStringsAreRejected) {
  zev::test::TempRegistryRoot root;
  const char16_t* bad[] = {
      u"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",    u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F}",
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}",  u"{0A1B2C3D_4E5F-6071-8293-A4B5C6D7E8F9}",
      u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}x", u"",
  };
  for (const char16_t* text : bad) {
    // Starts as a valid id, so the check below proves that a failed parse clears it.
    CLSID parsed = kClass;
    EXPECT_EQ(CLSIDFromString(text, &parsed), CO_E_CLASSSTRING)
        << std::string(text, text + std::char_traits<char16_t>::length(text));
    EXPECT_EQ(parsed, CLSID_NULL);
  }
}

TEST(GuidTest, ProgIdLookupsReadClassesRoot) {
  zev::test::TempRegistryRoot root;
  SetDefault(u"Sorvent.Test.1\\CLSID", kClassText);
  // The way back from class id to ProgID reads this separate key, so both have to be written.
  SetDefault(std::u16string(u"CLSID\\") + kClassText + u"\\ProgID", u"Sorvent.Test.1");

  CLSID clsid{};
  // The lower-case spelling must find the key written in mixed case.
  ASSERT_EQ(CLSIDFromProgID(u"sorvent.test.1", &clsid), S_OK);
  EXPECT_EQ(clsid, kClass);
  ASSERT_EQ(CLSIDFromString(u"Sorvent.Test.1", &clsid), S_OK) << "a ProgID is a class string too";
  EXPECT_EQ(clsid, kClass);
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(kClass, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"Sorvent.Test.1");
  CoTaskMemFree(progId);

  EXPECT_EQ(CLSIDFromProgID(u"Sorvent.Missing.1", &clsid), CO_E_CLASSSTRING);
  // The pointer still holds the address freed above, so the null check shows that the failed
  // lookup overwrites it.
  EXPECT_EQ(ProgIDFromCLSID(CLSID_NULL, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  SetDefault(u"Sorvent.Broken.1\\CLSID", u"not a guid");
  EXPECT_EQ(CLSIDFromProgID(u"Sorvent.Broken.1", &clsid), CO_E_CLASSSTRING);
}

TEST(GuidTest, UnreadableRegistryIsReportedAsSuch) {
  zev::test::TempRegistryRoot root;
  // Damaged before the first lookup. Both directions must then report a read error, not a class
  // that is merely unregistered.
  std::ofstream(root.MachineHive()) << "{broken";
  CLSID clsid{};
  LPOLESTR progId = nullptr;
  EXPECT_EQ(CLSIDFromProgID(u"Sorvent.Test.1", &clsid), REGDB_E_READREGDB);
  EXPECT_EQ(ProgIDFromCLSID(kClass, &progId), REGDB_E_READREGDB);
}

} // namespace
