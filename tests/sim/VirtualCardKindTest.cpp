// The table of virtual card kinds: the built-in kinds keep their names, and a kind from outside the
// simulator (the tests' own, support/TestKindCard.h) is its card class plus one row.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "CardExchange.h"
#include "sim/CardImage.h"
#include "sim/StatusWords.h"
#include "support/TestKindCard.h"

namespace zev::sim::test {
namespace {

namespace fs = std::filesystem;
using zev::test::kTestCardKind;

// Gives each test its own folder, named by process id and test name, so test processes running
// side by side don't share an image. The member kinds holds the built-in rows plus the test row; a
// call that leaves it out falls back on the built-in table, and the tests use that difference.
class VirtualCardKindTest : public testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("simkinds-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same process id and
    // test name.
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = (folder / "card.json").string();
    // The built-in rows are copied first and the test row goes last. CardKindNames lists them in
    // table order, so the expected text ends in "zka or test".
    kinds.assign(BuiltInCardKinds().begin(), BuiltInCardKinds().end());
    kinds.push_back(kTestCardKind);
  }
  void TearDown() override { fs::remove_all(folder); }

  // A test-kind card with PIN 1234 and its counter at 41.
  void NewTestCard() {
    NewCardOptions options;
    options.kind = kTestCardKind.kind;
    options.pin = "1234";
    // The first answered COUNT therefore returns 42, which is 0000002A.
    options.signatureCounter = 41;
    CreateCardImage(path, options, kinds);
  }

  fs::path folder;
  std::string path;
  std::vector<VirtualCardKind> kinds;
};

TEST_F(VirtualCardKindTest, NamesAreFoundThroughTheTableTheCallerGives) {
  struct Named {
    CardKind kind;
    const char* name;
    const char* spelled;
  };
  // The spelled column differs from the name only in case: parsing ignores case, while
  // CardKindName gives back the lower-case name of the row.
  for (const Named& c : {Named{CardKind::Orlanet, "orlanet", "Orlanet"}, Named{CardKind::GD, "gd", "GD"},
                         Named{CardKind::ZKA, "zka", "zKa"}, Named{kTestCardKind.kind, "test", "TEST"}}) {
    EXPECT_STREQ(CardKindName(c.kind, kinds), c.name);
    EXPECT_EQ(ParseCardKind(c.spelled, kinds), c.kind) << c.spelled;
  }
  EXPECT_EQ(CardKindNames(), "orlanet, gd or zka");
  EXPECT_EQ(CardKindNames(kinds), "orlanet, gd, zka or test");
  // EXPECT_STREQ tells a null pointer from an empty string, so a kind without a row must yield an
  // empty string.
  EXPECT_STREQ(CardKindName(kTestCardKind.kind), "") << "not a built-in kind";
  EXPECT_EQ(ParseCardKind("test"), std::nullopt);
  // The trailing blank is not trimmed before the name is compared.
  EXPECT_EQ(ParseCardKind("orlanet "), std::nullopt);
}

// An image of the added kind keeps its name on disk, through the card's own write-back as well,
// and opens only where the caller's table has the row.
TEST_F(VirtualCardKindTest, AnImageOfAnAddedKindRoundTripsThroughItsRow) {
  NewCardOptions options;
  options.kind = kTestCardKind.kind;
  // Both refusals throw the same type. Here the row is missing; in the next call the row is found
  // and its check turns down the three-digit PIN.
  EXPECT_THROW(CreateCardImage(path, options), std::invalid_argument) << "the built-in table lacks it";
  options.pin = "123";
  EXPECT_THROW(CreateCardImage(path, options, kinds), std::invalid_argument) << "the row's own check";

  NewTestCard();
  // Parsed as plain JSON, without CardImage, so the name is checked as it stands in the file.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(path))["kind"], "test");
  // rfind from position 0 can only match at the start, so this is a prefix test; whatever follows
  // the ATR line is left open.
  EXPECT_EQ(DescribeCardImage(path, kinds).rfind("Kind: test\nATR: 3B 02 54 4B\n", 0), 0u);
  EXPECT_THROW(OpenCardImage(path), std::runtime_error);
  EXPECT_THROW(DescribeCardImage(path), std::runtime_error);
  {
    // The inner scope ends the card's life before the image is loaded again, so the counter below
    // comes from the file and not from the live object.
    auto card = OpenCardImage(path, kinds);
    ASSERT_EQ(Send(*card, "00A4040C09D27600009954455354").sw, sw::kOk);
    ASSERT_EQ(Send(*card, "0020008104" + ToHex({'1', '2', '3', '4'})).sw, sw::kOk);
    EXPECT_EQ(Send(*card, "8010000004").data, FromHex("0000002A"));
  }
  const CardImage reopened = CardImage::Load(path, kinds);
  EXPECT_EQ(reopened.kind, "test");
  EXPECT_EQ(reopened.properties["counter"], 42) << "written back by the card";
}

// What a host-side kind for the test card sends: its application by AID, the card ID, the PIN and
// the kind's own instruction.
TEST_F(VirtualCardKindTest, TheAddedKindAnswersAsAnIsoCard) {
  NewTestCard();
  // The serial number is taken from the image, and the expected card ID below is built from it.
  const std::string serial = CardImage::Load(path, kinds).identification["serialNumber"];
  auto card = OpenCardImage(path, kinds);
  EXPECT_EQ(card->Atr(), FromHex("3B02544B"));

  // The master file and then 2F02 are selected before the read. The 0C bytes asked for are tag 5A,
  // length 0A and ten bytes of BCD: 19 digits and one F make 20 half-bytes.
  ASSERT_EQ(Send(*card, "00A4000C023F00").sw, sw::kOk);
  ASSERT_EQ(Send(*card, "00A4000C022F02").sw, sw::kOk);
  const Answer cid = Send(*card, "00B000000C");
  ASSERT_EQ(cid.sw, sw::kOk);
  EXPECT_EQ(cid.data, FromHex("5A0A" + serial + "F")) << "19 digits, BCD, padded with F";

  // The master file is still the current directory here, so even the right digits find no PIN. The
  // same command succeeds once the application is selected.
  EXPECT_EQ(Send(*card, "0020008104" + ToHex({'1', '2', '3', '4'})).sw, sw::kReferenceNotFound)
      << "the PIN is the application's";
  ASSERT_EQ(Send(*card, "00A4040C09D27600009954455354").sw, sw::kOk);
  EXPECT_EQ(Send(*card, "8010000004").sw, sw::kSecurityStatus) << "COUNT needs the PIN";
  EXPECT_EQ(Send(*card, "0020008104" + ToHex({'4', '3', '2', '1'})).sw, sw::WrongPin(2));
  // The count is still 2, so asking for the state costs no try.
  EXPECT_EQ(Send(*card, "00200081").sw, sw::WrongPin(2)) << "VERIFY without data: the PIN's state";
  ASSERT_EQ(Send(*card, "0020008104" + ToHex({'1', '2', '3', '4'})).sw, sw::kOk);
  EXPECT_EQ(Send(*card, "00200081").sw, sw::kOk);

  struct Count {
    const char* command;
    std::uint16_t sw;
    const char* data;
  };
  // The order of rows matters. The counter starts at 41 and the first four commands are refused:
  // Le too small, no Le, P1 of 01, and a data byte. The fifth still gets 42 (2A), which shows that
  // no refusal counted, and the sixth, with Le 00, gets 43 (2B).
  for (const Count& c :
       {Count{"8010000002", sw::WrongLe(4), ""}, Count{"80100000", sw::kWrongLength, ""},
        Count{"8010010004", sw::kWrongP1P2, ""}, Count{"801000000100", sw::kWrongLength, ""},
        Count{"8010000004", sw::kOk, "0000002A"}, Count{"8010000000", sw::kOk, "0000002B"}}) {
    const Answer answer = Send(*card, c.command);
    EXPECT_EQ(answer.sw, c.sw) << c.command;
    EXPECT_EQ(answer.data, FromHex(c.data)) << c.command << ": the counter moves only when it is answered";
  }
  card->Reset();
  EXPECT_EQ(Send(*card, "8010000004").sw, sw::kSecurityStatus) << "a reset forgets the PIN";
}

} // namespace
} // namespace zev::sim::test
