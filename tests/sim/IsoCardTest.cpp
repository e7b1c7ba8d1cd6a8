// The ISO/IEC 7816-4 behaviour every virtual card shares, shown on an Orlanet card in memory.
#include <gtest/gtest.h>

#include "CardExchange.h"
#include "sim/OrlanetCard.h"
#include "sim/StatusWords.h"

namespace zev::sim::test {
namespace {

// Sends raw command APDUs to a freshly personalised card and checks the status word and, for the
// table, the amount of data as well. NewCard gives each test its own card, so the retry counter,
// the current file and the security environment start afresh. The parameterised test plays a row's
// preparatory commands first and then the command under test. The PIN tests follow the counter and
// the verified state over several commands, so there the order of the calls is part of what is
// tested.
constexpr const char* kVerifyPin = "00200010082512345FFFFFFFFF"; // format-2 block of 12345

// The PIN must stay 12345, because kVerifyPin encodes it and the wrong blocks below are chosen to
// miss it.
std::unique_ptr<OrlanetCard> NewCard() {
  NewCardOptions options;
  options.pin = "12345";
  options.contacts.push_back({"", "280", "10020030", "USER1", "", 2, "banking.example", "3000"});
  return std::make_unique<OrlanetCard>(OrlanetCard::Personalise(options), "");
}

struct StatusCase {
  const char* name;
  // Sent in order before the command; a row stops as soon as one of them answers something other
  // than sw::kOk.
  std::vector<std::string> before;
  const char* command;
  std::uint16_t sw;
  // Bytes of answer data without the status word. A warning can carry data too:
  // ReadPastTheEndWarns expects 2.
  std::size_t dataLength;
};

class IsoCardStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(IsoCardStatus, AnswersWithTheStatusWordOfARealCard) {
  auto card = NewCard();
  for (const std::string& command : GetParam().before)
    ASSERT_EQ(Send(*card, command).sw, sw::kOk) << command;
  Answer answer = Send(*card, GetParam().command);
  EXPECT_EQ(answer.sw, GetParam().sw);
  EXPECT_EQ(answer.data.size(), GetParam().dataLength);
}

const std::string kSelectSerial = "00A4000C022F02";

// READ BINARY takes a short file identifier when the top bit of P1 is set: 90 means file 16, 91
// file 17 and 9E file 30. The record commands keep it in the upper five bits of P2, so 94 is file
// 18 and 84 is file 16. The serial number has 12 bytes: 16 bytes from offset 0A yield 2 and a
// warning, while offset 0C is refused. The names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Commands, IsoCardStatus,
    testing::Values(
        StatusCase{"ReadSerialNumber", {kSelectSerial}, "00B000000C", sw::kOk, 12},
        StatusCase{"ReadWholeFileWithLe00", {kSelectSerial}, "00B0000000", sw::kOk, 12},
        StatusCase{"ReadPastTheEndWarns", {kSelectSerial}, "00B0000A10", sw::kEndOfFile, 2},
        StatusCase{"OffsetAtTheEnd", {kSelectSerial}, "00B0000C01", sw::kWrongOffset, 0},
        StatusCase{"ReadBinaryWithoutLe", {kSelectSerial}, "00B00000", sw::kWrongLength, 0},
        StatusCase{"ReadBinaryWithoutCurrentFile", {}, "00B0000004", sw::kNoCurrentEf, 0},
        StatusCase{"ReadBinaryOfRecordFile", {}, "00B0900004", sw::kIncompatibleFile, 0},
        StatusCase{"ReadBinaryBySfi", {}, "00B0910000", sw::kOk, 33},
        StatusCase{"UnknownSfi", {}, "00B09E0004", sw::kFileNotFound, 0},
        StatusCase{"SelectUnknownFile", {}, "00A4000C021234", sw::kFileNotFound, 0},
        StatusCase{"SelectUnknownApplication", {}, "00A4040C09D27600007448420110", sw::kFileNotFound, 0},
        StatusCase{"SelectWithFileControl", {}, "00A40000022F0200", sw::kOk, 13},
        StatusCase{"SelectIdentifierOfWrongLength", {}, "00A4000C032F0200", sw::kWrongLength, 0},
        StatusCase{"UpdateOfReadOnlyFile", {kSelectSerial}, "00D6000001FF", sw::kSecurityStatus, 0},
        StatusCase{"RecordWithoutPin", {}, "00B2019400", sw::kSecurityStatus, 0},
        StatusCase{"RecordAfterPin", {kVerifyPin}, "00B2019400", sw::kOk, 200},
        StatusCase{"RecordWithWrongLe", {kVerifyPin}, "00B2019410", sw::WrongLe(200), 0},
        StatusCase{"RecordNotFound", {kVerifyPin}, "00B2069400", sw::kRecordNotFound, 0},
        StatusCase{"RecordZero", {kVerifyPin}, "00B2009400", sw::kRecordNotFound, 0},
        StatusCase{"UpdateRecordOfWrongLength", {kVerifyPin}, "00DC018402000000", sw::kWrongLength, 0},
        StatusCase{"UpdateCounterRecord", {kVerifyPin}, "00DC01840400000001", sw::kOk, 0},
        StatusCase{"LcLongerThanData", {}, "00A4000C052F02", sw::kWrongLength, 0},
        StatusCase{"LcShorterThanData", {}, "00A4000C012F0200AA", sw::kWrongLength, 0},
        StatusCase{"LcZeroWithData", {kSelectSerial}, "00D6000000AA", sw::kWrongLength, 0},
        StatusCase{"ShorterThanAHeader", {}, "00A4", sw::kWrongLength, 0},
        StatusCase{"UnknownInstruction", {}, "0050000000", sw::kInsNotSupported, 0},
        StatusCase{"UnknownProprietaryInstruction", {}, "80CA000000", sw::kInsNotSupported, 0},
        StatusCase{"UnknownClass", {}, "A0A4000C022F02", sw::kClaNotSupported, 0},
        StatusCase{"ClassFF", {}, "FFA4000C022F02", sw::kClaNotSupported, 0},
        StatusCase{"LogicalChannel", {}, "01A4000C022F02", sw::kLogicalChannel, 0},
        StatusCase{"ChainingOfASelect", {}, "10A4000C022F02", sw::kChainingUnsupported, 0},
        StatusCase{"BrokenChain", {"102A80860100"}, "00A4000C022F02", sw::kLastOfChainExpected, 0},
        StatusCase{"SignatureWithoutEnvironment", {kVerifyPin}, "002A9E9A00", sw::kConditionsOfUse, 0},
        StatusCase{"SignatureWithoutHash",
                   {kVerifyPin, "002241B606840101830101"},
                   "002A9E9A00",
                   sw::kConditionsOfUse,
                   0},
        StatusCase{"UnknownKeyReference", {}, "002241B606840107830107", sw::kReferenceNotFound, 0},
        StatusCase{"SignatureKeyForDeciphering", {}, "002241B806840101830101", sw::kReferenceNotFound, 0},
        StatusCase{"MalformedEnvironment", {}, "002241B603840201", sw::kWrongData, 0},
        StatusCase{"UnknownSecurityEnvironment", {}, "0022F302", sw::kReferenceNotFound, 0}),
    [](const testing::TestParamInfo<StatusCase>& row) { return row.param.name; });

// The correct PIN in between sets the counter back to three, so the next wrong one answers 63C2
// and not 63C1. After 63C0 even the correct PIN is refused, and the earlier successful
// verification no longer opens the record.
TEST(IsoCardPin, CountsDownFromThreeAndBlocks) {
  auto card = NewCard();
  const std::string wrong = "00200010082599999FFFFFFFFF";
  EXPECT_EQ(Send(*card, "00200010").sw, 0x63C3) << "VERIFY without data reports the tries left";
  EXPECT_EQ(Send(*card, wrong).sw, 0x63C2);
  EXPECT_EQ(Send(*card, kVerifyPin).sw, sw::kOk) << "a correct PIN restores the counter";
  EXPECT_EQ(Send(*card, wrong).sw, 0x63C2);
  EXPECT_EQ(Send(*card, wrong).sw, 0x63C1);
  EXPECT_EQ(Send(*card, wrong).sw, 0x63C0);
  EXPECT_EQ(Send(*card, kVerifyPin).sw, sw::kBlocked);
  EXPECT_EQ(Send(*card, "00B2019400").sw, sw::kSecurityStatus);
}

TEST(IsoCardPin, ResetForgetsTheVerification) {
  auto card = NewCard();
  ASSERT_EQ(Send(*card, kVerifyPin).sw, sw::kOk);
  // VERIFY without data asks for the state: it answers sw::kOk once the PIN is verified, where a
  // fresh card answers 63C3. Reference 90 is 10 with the top bit set.
  EXPECT_EQ(Send(*card, "00200090").sw, sw::kOk) << "the specific reference names the same PIN in the MF";
  card->Reset();
  EXPECT_EQ(Send(*card, "00B2019400").sw, sw::kSecurityStatus);
}

// A format-2 block has 8 bytes: control nibble 2, a nibble with the number of digits, the digits,
// then F as filler, so 12345 becomes 25 12 34 5F FF FF FF FF. The cases break the digit count, the
// control nibble and the length in turn. The last query proves that none of them was counted as a
// wrong PIN.
TEST(IsoCardPin, RefusesBlocksThatAreNoFormatTwoBlock) {
  auto card = NewCard();
  EXPECT_EQ(Send(*card, "002000100820FFFFFFFFFFFFFF").sw, sw::kWrongData) << "empty PIN";
  EXPECT_EQ(Send(*card, "00200010083612345FFFFFFFFF").sw, sw::kWrongData) << "control nibble 3";
  EXPECT_EQ(Send(*card, "002000100526123456").sw, sw::kWrongLength);
  EXPECT_EQ(Send(*card, "00200010").sw, 0x63C3) << "format errors cost no try";
}

} // namespace
} // namespace zev::sim::test
