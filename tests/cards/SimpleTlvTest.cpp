// Simple-TLV on card bytes: the top-level search and the writer.
#include "cards/SimpleTlv.h"

#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include "errors/svCOM.h"

namespace zev::cards {
namespace {

using crypto::Bytes;

TEST(SimpleTlv, FindSearchesTheTopLevelOnly) {
  struct Case {
    const char* name;
    const char* data;
    std::uint8_t tag;
    const char* value; // nullptr: not found
  };
  const Case cases[] = {
      {"first", "9102FFFE8402ABCD", 0x91, "FFFE"},
      {"skips others", "9102FFFE8402ABCD", 0x84, "ABCD"},
      {"nested not searched", "A1048502C000", 0x85, nullptr},
      {"nested found in its parent", "A1048502C000", 0xA1, "8502C000"},
      {"tag 00 ends", "00029102FFFE", 0x91, nullptr},
      {"no length", "8402ABCD91", 0x91, nullptr},
      {"value past the end", "9104FFFE", 0x91, nullptr},
      {"object past the end stops the search", "8405AB9102FFFE", 0x91, nullptr},
      {"empty value", "9100", 0x91, ""},
      {"absent", "8402ABCD", 0x91, nullptr},
  };
  for (const Case& c : cases) {
    const Bytes data = crypto::HexToBytes(std::string_view(c.data), std::strlen(c.data) / 2);
    const std::optional<std::span<const std::uint8_t>> found = FindTlv(data, c.tag);
    ASSERT_EQ(found.has_value(), c.value != nullptr) << c.name;
    if (found) {
      EXPECT_EQ(crypto::BytesToHex(found->data(), found->size()), c.value) << c.name;
    }
  }
}

TEST(SimpleTlv, AppendWritesTagLengthAndValueUpToOneLengthByte) {
  Bytes out{0xF0};
  AppendTlv(out, 0xC1, Bytes{'A', 'B'}, "test", 1);
  AppendTlv(out, 0xC2, Bytes(255, 0x20), "test", 2);
  EXPECT_EQ(crypto::BytesToHex(Bytes(out.begin(), out.begin() + 7)), "F0C1024142C2FF");
  EXPECT_EQ(out.size(), 1u + 4 + 2 + 255);
  try {
    AppendTlv(out, 0xC3, Bytes(256, 0x20), "test", 3);
    ADD_FAILURE() << "a length of 256 was written";
  } catch (const svCOM::Exception& e) {
    EXPECT_EQ(e.Code(), DISP_E_OVERFLOW);
  }
  EXPECT_EQ(out.size(), 1u + 4 + 2 + 255);
}

} // namespace
} // namespace zev::cards
