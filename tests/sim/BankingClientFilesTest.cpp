// What independent banking clients read from the cards besides what the module reads: the PIN
// status command and the card version of the GD and Orlanet kinds, the full contact records,
// and the ZKA card's identification, serial number, PIN description and error counter.
#include <gtest/gtest.h>

#include <set>

#include "CardExchange.h"
#include "sim/GDCard.h"
#include "sim/OrlanetCard.h"
#include "sim/StatusWords.h"
#include "sim/ZKACard.h"

namespace zev::sim::test {
namespace {

// A card with one contact. The PIN keeps its default, which the tests below present as 123456.
NewCardOptions Options(CardKind kind) {
  NewCardOptions options;
  options.kind = kind;
  options.contacts.push_back({"Bank", "280", "12030000", "U1", "C1", 2, "hbci.example.de", ""});
  return options;
}

struct StatusCase {
  const char* name;
  CardKind kind;
  std::string selectApplication;
  // Ends in the Le byte; the test cuts that off to get the command without Le.
  std::string pinStatus;
  std::string wrongPin;
  std::string rightPin;
  // The first byte expected in file 2F05 under the master file.
  std::uint8_t publisher;
};

class PinStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(PinStatusTest, CountsTriesLeftAndNamesThePublisher) {
  const StatusCase& c = GetParam();
  std::unique_ptr<VirtualCard> card;
  if (c.kind == CardKind::GD)
    card = std::make_unique<GDCard>(GDCard::Personalise(Options(c.kind)), "");
  else
    card = std::make_unique<OrlanetCard>(OrlanetCard::Personalise(Options(c.kind)), "");

  // The version file is read from the master file, before the application is selected and without
  // any PIN.
  ASSERT_EQ(Send(*card, "00A4000C023F00").sw, sw::kOk);
  ASSERT_EQ(Send(*card, "00A4020C022F05").sw, sw::kOk);
  Answer version = Send(*card, "00B0000004");
  ASSERT_EQ(version.sw, sw::kOk);
  EXPECT_EQ(version.data[0], c.publisher);

  ASSERT_EQ(Send(*card, c.selectApplication).sw, sw::kOk);
  Answer fresh = Send(*card, c.pinStatus);
  EXPECT_EQ(fresh.sw, sw::kOk);
  // The low digit is the number of tries left: 33 falls to 32 after one wrong PIN and returns to
  // 33 after the right one, while the high digit stays 3.
  EXPECT_EQ(fresh.data, Bytes{0x33});
  EXPECT_EQ(Send(*card, c.wrongPin).sw, sw::WrongPin(2));
  EXPECT_EQ(Send(*card, c.pinStatus).data, Bytes{0x32});
  EXPECT_EQ(Send(*card, c.rightPin).sw, sw::kOk);
  EXPECT_EQ(Send(*card, c.pinStatus).data, Bytes{0x33});

  EXPECT_EQ(Send(*card, "80F2009900").sw, sw::kReferenceNotFound) << "no such PIN";
  // The first eight hex digits are the four header bytes alone.
  EXPECT_EQ(Send(*card, c.pinStatus.substr(0, 8)).sw, sw::kWrongLength) << "no Le";
}

// The two kinds code the PIN differently. GD takes ASCII digits filled with blanks to eight bytes,
// so 123456 is 31 32 33 34 35 36 20 20. Orlanet takes a block with the digit 2, the length 6, the
// digits and a filler of F: 26 12 34 56 FF FF FF FF.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PinStatusTest,
    testing::Values(StatusCase{"GD", CardKind::GD, "00A4040C09D27600007448420110", "80F2009000",
                               "00200090083939393920202020", "00200090083132333435362020", 0x44},
                    StatusCase{"Orlanet", CardKind::Orlanet, "00A4040C09D27600006748420100", "80F2001000",
                               "002000100826999999FFFFFFFF", "002000100826123456FFFFFFFF", 0x47}),
    [](const testing::TestParamInfo<StatusCase>& row) { return std::string(row.param.name); });

TEST(BankingClientFilesTest, GdAndOrlanetContactRecordsAreFoundByFileIdentifier) {
  GDCard gd(GDCard::Personalise(Options(CardKind::GD)), "");
  ASSERT_EQ(Send(gd, "00A4040C09D27600007448420110").sw, sw::kOk);
  ASSERT_EQ(Send(gd, "00200090083132333435362020").sw, sw::kOk);
  ASSERT_EQ(Send(gd, "00A4020C02A603").sw, sw::kOk);
  Answer record = Send(gd, "00B2010400");
  ASSERT_EQ(record.data.size(), 154u);
  // The system ID is the end of the record, bytes 124 to 153, and 154 - 124 gives the 30 blanks.
  EXPECT_EQ(Bytes(record.data.begin() + 124, record.data.end()), Bytes(30, 0x20)) << "blank system ID";
  // The card was made with one contact, so record 2 was never filled.
  EXPECT_EQ(Send(gd, "00B2020400").data, Bytes(154, 0xFF)) << "an unused record";

  OrlanetCard orlanet(OrlanetCard::Personalise(Options(CardKind::Orlanet)), "");
  // Unlike the GD card above, this one takes the PIN without the application being selected first.
  ASSERT_EQ(Send(orlanet, "002000100826123456FFFFFFFF").sw, sw::kOk);
  for (const char* file : {"A601", "A602", "A603"})
    EXPECT_EQ(Send(orlanet, std::string("00A4020C02") + file).sw, sw::kOk) << file;
  // Reads from A603, the file the loop selected last.
  EXPECT_EQ(Send(orlanet, "00B2010400").data.size(), 200u);
}

TEST(BankingClientFilesTest, ZkaMasterFileDescribesCardAndPin) {
  ZKACard card(ZKACard::Personalise(Options(CardKind::ZKA)), "");
  ASSERT_EQ(Send(card, "00A4000C023F00").sw, sw::kOk);
  ASSERT_EQ(Send(card, "00A4020C020003").sw, sw::kOk);
  Answer identification = Send(card, "00B2010400");
  ASSERT_EQ(identification.data.size(), 24u);
  EXPECT_EQ(identification.data[20], 0x04) << "currency factor 10^0";
  EXPECT_EQ(std::string(identification.data.begin() + 17, identification.data.begin() + 20), "EUR");

  ASSERT_EQ(Send(card, "00A4020C022F02").sw, sw::kOk);
  Answer serial = Send(card, "00B0000000");
  ASSERT_EQ(serial.data.size(), 12u);
  EXPECT_EQ(Bytes(serial.data.begin(), serial.data.begin() + 2), FromHex("5A0A"));
  // Behind the two bytes of tag and length, the ten bytes of the serial number must repeat the
  // start of the identification record: 2 + 10 makes the 12 read.
  EXPECT_EQ(Bytes(serial.data.begin() + 2, serial.data.end()),
            Bytes(identification.data.begin(), identification.data.begin() + 10));

  ASSERT_EQ(Send(card, "00A4020C020015").sw, sw::kOk);
  EXPECT_EQ(Send(card, "00B2010400").data, FromHex("83020301890121")) << "PIN 03, its counter, ASCII";

  // Selects the counter file on each call, so it doesn't depend on which file was current before.
  auto counters = [&card] {
    EXPECT_EQ(Send(card, "00A4020C020016").sw, sw::kOk);
    return Send(card, "00B2010400").data;
  };
  // The second byte is the one that moves: a wrong PIN takes it from 03 to 02, and the right PIN
  // puts it back.
  EXPECT_EQ(counters(), FromHex("0303"));
  EXPECT_EQ(Send(card, "00200003053939393939").sw, sw::WrongPin(2));
  EXPECT_EQ(counters(), FromHex("0302"));
  EXPECT_EQ(Send(card, "0020000306313233343536").sw, sw::kOk);
  EXPECT_EQ(counters(), FromHex("0303"));
}

// libchipcard finds a key's public key file by the key number (the first byte of tag 84: 2, 3 or
// 4 in 0E02, 0E03, 0E04) and wants both objects with a two-byte length; the module reads the file
// that bytes 5 and 6 name. Both must give the key of the record.
TEST(BankingClientFilesTest, ZkaKeyDescriptionsGiveTheKeyFilesObjectLengths) {
  for (bool certificate : {false, true}) {
    NewCardOptions options = Options(CardKind::ZKA);
    options.withCertificate = certificate;
    ZKACard card(ZKACard::Personalise(options), "");
    ASSERT_EQ(Send(card, "00A4040C06D27600006601").sw, sw::kOk);
    auto fileContent = [&card](const std::string& file) {
      EXPECT_EQ(Send(card, "00A4020C02" + file).sw, sw::kOk) << file;
      return Send(card, "00B0000000").data;
    };
    std::set<std::uint8_t> numbers;
    for (int key = 1; key <= 3; ++key) {
      SCOPED_TRACE(testing::Message()
                   << "key " << key << (certificate ? " with" : " without") << " certificate");
      ASSERT_EQ(Send(card, "00A4020C020013").sw, sw::kOk);
      Answer record = Send(card, "00B20" + std::to_string(key) + "0400");
      auto objects = ParseSimpleTlvs(record.data);
      ASSERT_TRUE(objects);
      ASSERT_EQ((*objects)[0].tag, 0x84) << "the key reference comes first";
      const Bytes& reference = (*objects)[0].value;
      ASSERT_EQ(reference.size(), 6u);
      const Tlv* lengths = FindTag(*objects, 0xD0);
      ASSERT_TRUE(lengths);
      Bytes content = fileContent(ToHex(Bytes(reference.end() - 2, reference.end())));
      ASSERT_GE(content.size(), 4u);
      EXPECT_EQ(Bytes(content.begin(), content.begin() + 4),
                Bytes(lengths->value.begin(), lengths->value.begin() + 4));
      std::size_t modulus = static_cast<std::size_t>(content[2] << 8 | content[3]);
      EXPECT_EQ(Bytes(content.begin() + 4 + static_cast<std::ptrdiff_t>(modulus), content.end()),
                FromHex("82820003010001"));
      EXPECT_EQ(lengths->value[5], 3u);

      EXPECT_TRUE(reference[0] >= 2 && reference[0] <= 4) << int{reference[0]};
      EXPECT_EQ(reference[1], 1u) << "version";
      numbers.insert(reference[0]);
      EXPECT_EQ(fileContent("0E0" + std::to_string(reference[0])), content) << "the file of the key number";
    }
    EXPECT_EQ(numbers.size(), 3u) << "each key its own number";

    // EF_SSD: a template per key number, each naming a certificate file with two bytes of tag 85.
    Bytes directory = fileContent("1F00");
    auto templates = ParseSimpleTlvs(directory);
    ASSERT_TRUE(templates);
    for (std::uint8_t tag : {0xA1, 0xAA, 0xA4}) {
      const Tlv* found = FindTag(*templates, tag);
      ASSERT_TRUE(found) << int{tag};
      auto inner = ParseSimpleTlvs(found->value);
      ASSERT_TRUE(inner);
      const Tlv* file = FindTag(*inner, 0x85);
      ASSERT_TRUE(file) << int{tag};
      EXPECT_EQ(file->value.size(), 2u);
    }
  }
}

} // namespace
} // namespace zev::sim::test
