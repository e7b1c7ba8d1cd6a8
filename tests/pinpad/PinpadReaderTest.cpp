// The card side of the virtual PIN-pad reader without pcscd: what reaches the card for each
// keypad outcome, and the channel's refusal of folders others can change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>

#include "terminals/pinpad/PinpadReader.h"
#include "zev/Hex.h"

namespace zev::test {
namespace {

using sim::pinpad::Frame;
using sim::pinpad::Keypad;
using sim::pinpad::Message;

std::vector<std::uint8_t> HexBytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    const int digit = hex::DigitValue(static_cast<unsigned char>(c));
    if (digit < 0)
      continue;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

class RecordingCard final : public sim::VirtualCard {
public:
  sim::Bytes Atr() const override { return {0x3B, 0x00}; }
  void Reset() override {}
  sim::Bytes Transmit(const sim::Bytes& command) override {
    received.push_back(command);
    return {0x90, 0x00};
  }
  std::vector<sim::Bytes> received;
};

class QueuedKeypad final : public Keypad {
public:
  Entry Read(std::string_view, std::chrono::seconds) override {
    if (entries.empty())
      return {Outcome::TimedOut, {}};
    Entry entry = std::move(entries.front());
    entries.pop_front();
    return entry;
  }
  void Type(const char* pin) { entries.push_back({Outcome::Pin, crypto::SecureString(pin)}); }
  std::deque<Entry> entries;
};

// The GD kind's VERIFY (characters over eight blanks) and PIN change (old and new over 16 blanks,
// the new one confirmed), as the PC/SC terminal lays them out.
const char* kVerify = "3C 00 82 08 00 0804 02 01 0704 00 000000 0D000000 00200090082020202020202020";
const char* kModify = "3C 00 82 08 00 00 08 0804 03 02 03 0704 000102 000000 15000000 "
                      "002400901020202020202020202020202020202020";

TEST(PinpadReaderTest, KeypadOutcomesGiveTheReadersStatusWords) {
  struct {
    const char* name;
    Frame frame;
    const char* structure;
    std::vector<Keypad::Entry> keys;
    std::vector<std::uint8_t> answer;
    const char* sent; // nullptr: nothing reaches the card
  } cases[] = {
      {"Verify",
       Frame::Verify,
       kVerify,
       {{Keypad::Outcome::Pin, crypto::SecureString("123456")}},
       {0x90, 0x00},
       "00200090083132333435362020"},
      {"TimedOut", Frame::Verify, kVerify, {}, {0x64, 0x00}, nullptr},
      {"Cancelled", Frame::Verify, kVerify, {{Keypad::Outcome::Cancelled, {}}}, {0x64, 0x01}, nullptr},
      {"TooShort",
       Frame::Verify,
       kVerify,
       {{Keypad::Outcome::Pin, crypto::SecureString("123")}},
       {0x64, 0x03},
       nullptr},
      {"NotDigits",
       Frame::Verify,
       kVerify,
       {{Keypad::Outcome::Pin, crypto::SecureString("12ab56")}},
       {0x64, 0x03},
       nullptr},
      {"ModifyConfirmed",
       Frame::Modify,
       kModify,
       {{Keypad::Outcome::Pin, crypto::SecureString("1234")},
        {Keypad::Outcome::Pin, crypto::SecureString("56789")},
        {Keypad::Outcome::Pin, crypto::SecureString("56789")}},
       {0x90, 0x00},
       "002400901031323334202020203536373839202020"},
      {"ModifyNotConfirmed",
       Frame::Modify,
       kModify,
       {{Keypad::Outcome::Pin, crypto::SecureString("1234")},
        {Keypad::Outcome::Pin, crypto::SecureString("56789")},
        {Keypad::Outcome::Pin, crypto::SecureString("56788")}},
       {0x64, 0x02},
       nullptr},
      {"ModifyCancelledAtTheNewPin",
       Frame::Modify,
       kModify,
       {{Keypad::Outcome::Pin, crypto::SecureString("1234")}, {Keypad::Outcome::Cancelled, {}}},
       {0x64, 0x01},
       nullptr},
  };
  for (auto& c : cases) {
    RecordingCard card;
    QueuedKeypad keypad;
    for (auto& key : c.keys)
      keypad.entries.push_back(std::move(key));
    sim::pinpad::PinpadReader reader(card, keypad);
    Message answer = reader.Answer({c.frame, HexBytes(c.structure)});
    EXPECT_EQ(answer.type, Frame::Answer) << c.name;
    EXPECT_EQ(answer.payload, c.answer) << c.name;
    if (c.sent)
      EXPECT_EQ(card.received, std::vector<sim::Bytes>{HexBytes(c.sent)}) << c.name;
    else
      EXPECT_TRUE(card.received.empty()) << c.name;
  }
}

TEST(PinpadReaderTest, StructureItCannotHonourIsRefusedBeforeTheKeypad) {
  RecordingCard card;
  QueuedKeypad keypad;
  keypad.Type("123456");
  sim::pinpad::PinpadReader reader(card, keypad);
  Message answer = reader.Answer({Frame::Verify, HexBytes("3C 00 8A 08 00 0804 02 01 0704 00 000000 0D000000 "
                                                          "00200090082020202020202020")});
  EXPECT_EQ(answer.type, Frame::Refused);
  EXPECT_TRUE(card.received.empty());
  EXPECT_EQ(keypad.entries.size(), 1u) << "no entry taken";
}

TEST(PinpadChannelTest, TrustsOnlyFoldersNobodyElseCanChange) {
  // In the folder the test runs in (the build tree), not /tmp, which others can change.
  const std::filesystem::path root = std::filesystem::current_path() / "pinpad-channel";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "private");
  std::filesystem::create_directories(root / "shared");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "private").c_str(), 0700);
  ::chmod((root / "shared").c_str(), 0777);
  std::filesystem::create_directory_symlink(root / "private", root / "link");
  auto owner = [&](const char* folder) {
    return sim::pinpad::TrustedFolderOwner((root / folder / "s").string());
  };
  // A checkout below a folder others can change trusts nothing at all.
  if (!sim::pinpad::TrustedFolderOwner((root / "s").string()))
    GTEST_SKIP() << root << " lies below a folder others can change";
  EXPECT_EQ(owner("private"), ::getuid());
  EXPECT_FALSE(owner("shared"));
  EXPECT_FALSE(owner("link"));
  EXPECT_FALSE(sim::pinpad::TrustedFolderOwner("relative/s"));

  // The card side listens only where the driver would trust it, and replaces a stale socket of its own.
  EXPECT_THROW(sim::pinpad::PinpadListener((root / "shared" / "s").string()), std::runtime_error);
  { sim::pinpad::PinpadListener first((root / "private" / "s").string()); }
  std::filesystem::create_directory(root / "private" / "dir");
  EXPECT_THROW(sim::pinpad::PinpadListener((root / "private" / "dir").string()), std::runtime_error);
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace zev::test
