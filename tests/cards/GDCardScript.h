// What the GD card tests share: a card over a scripted channel with a temporary registry, the
// usual command sequences, and a check for the module's errors.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "cards/ChipcardTestAccess.h"
#include "cards/GDChipcard.h"
#include "cards/GDChipcardTestSeam.h"
#include "crypto/HexCodec.h"
#include "errors/MessageText.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"
#include "support/ScriptedChannel.h"
#include "support/TempRegistryRoot.h"

namespace zev::test {

// Issuer digits 7..11 "12345" (no shared code); card bytes A1 B2 C3 D4 E5 at digits 12..21.
inline constexpr const char16_t* kGDCid = u"012345612345A1B2C3D4E5FF";
inline constexpr const char* kGDTransport = "A1B2C3D4E5202020";
inline constexpr const char* kPin12345 = "3132333435202020";

// Runs `operation`, which must throw an svCOM exception with `code` and, when messageId is not 0,
// the description of that message.
template <typename Operation>
void ExpectCardError(Operation&& operation, HRESULT code, unsigned messageId = 0) {
  try {
    operation();
    ADD_FAILURE() << "no error, expected 0x" << std::hex << static_cast<std::uint32_t>(code);
  } catch (const svCOM::Exception& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), static_cast<std::uint32_t>(code));
    if (messageId != 0) {
      const Bstr description = Bstr::Attach(e.GetDescription());
      EXPECT_EQ(description.View(), msg::Load(messageId).View()) << "message " << messageId;
    }
  }
}

inline cards::GDChipcardTestSeam Seam(cards::GDChipcard& card) {
  return cards::GDChipcardTestSeam(card);
}

inline constexpr const OLECHAR* kPinEgKey = u"SOFTWARE\\Sorvent\\Kavio\\PIN_EG";

// Writes a REG_SZ value, creating the key.
inline void SetRegistryString(HKEY root, const OLECHAR* keyName, const std::u16string& name,
                              const std::u16string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, keyName, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A REG_SZ value of the user's PIN_EG key; "<missing>" when there is none.
inline std::u16string PinEgValue(const std::u16string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kPinEgKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return u"<missing>";
  OLECHAR buffer[512] = {};
  DWORD size = sizeof buffer - sizeof(OLECHAR);
  DWORD type = REG_NONE;
  const LSTATUS status =
      RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return u"<missing>";
  return std::u16string(buffer);
}

// Names the rows of a parameterised test after their `name` member.
struct RowName {
  template <typename Row> std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

namespace {
// Rows of the parameterised tests (declared in each test file's unnamed namespace) print as their name.
template <typename Row, typename = decltype(std::declval<const Row&>().name)>
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.name;
}
} // namespace

inline std::string Repeat(const std::string& hexByte, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += hexByte;
  return text;
}

class GDCardTest : public ::testing::Test {
protected:
  GDCardTest() { test::CidOf(card) = Bstr(kGDCid); }

  ScriptedTerminal& Script() { return channel.Script(); }

  // A typed VERIFY of PIN 12345 that the card accepts, with no contact directory.
  void ExpectVerifyPin(const std::string& statusResponse = "0000230000") {
    Script()
        .Expect("00A4040C09D27600007448420110", "")
        .Expect(std::string("0020009008") + kPin12345, "")
        .Expect("80F6000100", statusResponse)
        .Expect("00A4000C02A604", "", 0x6A82);
  }
  void VerifyPin() {
    ExpectVerifyPin();
    ASSERT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false));
  }
  void ExpectWriteProtection(const std::string& code = kGDTransport, LONG sw = 0x9000) {
    Script().Expect("0020009108" + code, "", sw);
  }

  TempRegistryRoot registry;
  ScriptedChannel channel;
  cards::GDChipcard card{channel};
};

} // namespace zev::test
