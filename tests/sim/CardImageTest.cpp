// Card images on disk: created with fresh keys, every change written back atomically, mode 0600,
// readable JSON, and refused with a readable text when broken.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "CardExchange.h"
#include "sim/CardFile.h"
#include "sim/CardImage.h"
#include "sim/StatusWords.h"

namespace zev::sim::test {
namespace {

namespace fs = std::filesystem;

class CardImageTest : public testing::Test {
protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run at the same time out of each other's
    // folders; whatever an earlier run left under the same name is removed first.
    folder = fs::temp_directory_path() / ("simcards-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = (folder / "card.json").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  std::string path;
};

TEST_F(CardImageTest, ChangesSurviveReopening) {
  NewCardOptions options;
  options.kind = CardKind::GD;
  options.pin = "4711";
  options.contacts.push_back({"", "280", "10020030", "USER1", "CUSTOMER1", 2, "banking.example", "3000"});
  CreateCardImage(path, options);
  EXPECT_EQ(CardImage::Load(path).kind, "gd");
  {
    // The block destroys this card before the image is opened again, so what the second card knows
    // must have come from the disk.
    auto card = OpenCardImage(path);
    EXPECT_EQ(card->Atr(), FromHex("3BB794008131FE6553504B32339000D1"));
    ASSERT_EQ(Send(*card, "00A4040C09D27600007448420110").sw, sw::kOk);
    EXPECT_EQ(Send(*card, "00200090083939393920202020").sw, 0x63C2);
  }
  auto card = OpenCardImage(path);
  ASSERT_EQ(Send(*card, "00A4040C09D27600007448420110").sw, sw::kOk);
  // Without data the command only asks for the tries left: 63C2 means two, after the one wrong PIN
  // given before reopening.
  EXPECT_EQ(Send(*card, "00200090").sw, 0x63C2) << "the failed try is remembered";
  ASSERT_EQ(Send(*card, "00200090083437313120202020").sw, sw::kOk);
  // Reads record 1 without selecting a file: the upper five bits of 94 are the short identifier
  // 18, and the lower three say that the record is given by number.
  Answer record = Send(*card, "00B2019400");
  ASSERT_EQ(record.data.size(), 154u) << "bank user ID and system ID included";
  // The bank code follows the three characters of the country code 280.
  EXPECT_EQ(std::string(record.data.begin() + 3, record.data.begin() + 11), "10020030");

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Lists the whole folder, so a temporary file left behind by a write would show up whatever its
  // name.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{fs::path(path).filename().string(),
                                          fs::path(path).filename().string() + ".lock"}))
      << "no temporary file left";
}

TEST_F(CardImageTest, ImageIsReadableJsonAndTheDescriptionKeepsSecrets) {
  NewCardOptions options;
  options.kind = CardKind::Orlanet;
  options.pin = "24680";
  CreateCardImage(path, options);
  std::ifstream in(path);
  nlohmann::json image = nlohmann::json::parse(in);
  EXPECT_EQ(image["kind"], "orlanet");
  EXPECT_EQ(image["atr"], "3BB794008131FE6553504B32339000D1");
  EXPECT_EQ(image["keys"].size(), 2u);

  std::string description = DescribeCardImage(path);
  EXPECT_NE(description.find("A603 (SFI 12) contact records"), std::string::npos) << description;
  EXPECT_EQ(description.find("PRIVATE KEY"), std::string::npos);
  // In a PIN block the PIN 24680 would appear as 25 24 68 0, the digit 2 and the length 5 before
  // its digits, so this is the text to look for.
  EXPECT_EQ(description.find("2524680"), std::string::npos) << "no PIN block";
}

// The image of a new card with `levels` more dedicated files nested below the master file, and
// `identification` (JSON text) in place of its own. The deep parts are written as text: the JSON
// library's own writer recurses and would overflow the stack of the test first.
std::string DeepImage(const std::string& path, std::size_t levels, const std::string& identification = "") {
  CreateCardImage(path, NewCardOptions{});
  nlohmann::json image = nlohmann::json::parse(std::ifstream(path));
  // Stands in the JSON as an ordinary string until the finished text is put in its place. Only one
  // marker is replaced and `deep` holds only one of the two parts, so callers ask for levels or an
  // identification, not both.
  const std::string marker = "@@deep@@";
  if (levels > 0)
    image["files"]["children"].push_back(marker);
  if (!identification.empty())
    image["identification"] = marker;
  std::string deep;
  if (levels > 0) {
    // Opens one file fewer than `levels`, because the innermost has no children: three levels give
    // two openings, the inner file and two closings.
    for (std::size_t i = 1; i < levels; ++i)
      deep += R"({"fid":"DF01","structure":"dedicated","children":[)";
    deep += R"({"fid":"DF01","structure":"dedicated"})";
    for (std::size_t i = 1; i < levels; ++i)
      deep += "]}";
  } else {
    deep = identification;
  }
  std::string text = image.dump();
  // The two extra characters are the quotes around the marker; with them gone, the text counts as
  // JSON structure and not as a string.
  text.replace(text.find('"' + marker + '"'), marker.size() + 2, deep);
  return text;
}

// A new image whose first file in the master file has `rule` as its read access.
std::string WithReadRule(const std::string& path, const std::string& rule) {
  CreateCardImage(path, NewCardOptions{});
  nlohmann::json image = nlohmann::json::parse(std::ifstream(path));
  image["files"]["children"][0]["read"] = rule;
  return image.dump();
}

std::string NestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(CardImageTest, BrokenImagesAreRefusedReadably) {
  struct Broken {
    const char* name;
    std::string content;
  };
  // The helpers create their valid starting image here, apart from `path`, which gets only the
  // finished content of each case.
  const std::string scratch = (folder / "scratch.json").string();
  for (const Broken& broken :
       {Broken{"not JSON", "{"}, Broken{"another document", R"({"format":"other"})"},
        Broken{"no files", R"({"format":"zevsim card image","version":1,"kind":"gd",
                               "atr":"3B00","keys":[]})"},
        Broken{"files deeper than 16 levels", DeepImage(scratch, CardFile::kMaxDepth)},
        Broken{"files nested 20,000 deep", DeepImage(scratch, 20000)},
        Broken{"identification nested 20,000 deep", DeepImage(scratch, 0, NestedArrays(20000))},
        Broken{"a PIN reference with a sign", WithReadRule(scratch, "pin +1")},
        Broken{"a PIN reference of one digit", WithReadRule(scratch, "pin  1")}}) {
    // The temporary stream closes the file at the end of the statement, so the card opens the
    // complete content.
    std::ofstream(path) << broken.content;
    EXPECT_THROW(OpenCardImage(path), std::runtime_error) << broken.name;
  }
  std::ofstream(path) << DeepImage(scratch, CardFile::kMaxDepth - 1);
  EXPECT_NO_THROW(OpenCardImage(path)) << "a tree of the deepest allowed";
  EXPECT_THROW(OpenCardImage((folder / "missing.json").string()), std::runtime_error);
}

TEST_F(CardImageTest, OptionsACardCannotHoldAreRefused) {
  struct Refused {
    const char* name;
    NewCardOptions options;
  };
  NewCardOptions shortPin, sixContacts, twoKeysOnGd, longBankCode;
  shortPin.pin = "123";
  sixContacts.contacts.resize(6);
  twoKeysOnGd.kind = CardKind::GD;
  twoKeysOnGd.zkaTwoKeys = true;
  longBankCode.contacts.push_back({});
  longBankCode.contacts[0].bankCode = std::string(31, '1');
  for (const Refused& refused :
       {Refused{"short PIN", shortPin}, Refused{"six contacts", sixContacts},
        Refused{"two keys on GD", twoKeysOnGd}, Refused{"long bank code", longBankCode}}) {
    // Options that don't fit raise invalid_argument, while a broken image raises runtime_error.
    EXPECT_THROW(CreateCardImage(path, refused.options), std::invalid_argument) << refused.name;
  }
  // None of the four refusals may leave an image behind, not even a partial one.
  EXPECT_FALSE(fs::exists(path));
}

} // namespace
} // namespace zev::sim::test
