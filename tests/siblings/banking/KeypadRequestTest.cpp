// The part 10 structures as they reach the reader, byte by byte, for the templates and reader
// commands the card kinds send, and the templates that cannot be expressed.
#include <gtest/gtest.h>

#include <optional>

#include "siblings/banking/FakePcsc.h"
#include "terminals/common/KeypadRequest.h"
#include "terminals/common/TerminalFailure.h"
#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::test {
namespace {

using siblings::KeypadRequest;

// Checks how KeypadRequest turns a card command template or a reader command into the byte
// structure a keypad reader takes, and how ReaderFeatures reads a reader's feature list. Two case
// tables feed parameterised tests: one compares whole structures, the other expects a
// TerminalFailure. Single tests cover accepted reader commands and feature lists. No terminal or
// reader call is made; FakePcsc.h lends only HexBytes, which skips the spaces that group the
// fields.
struct VerifyCase {
  const char* name;
  const char* commandTemplate;
  // n1 counts tens of seconds (7 becomes 46 hex, which is 70), n2 is the offset of the PIN field
  // in the command data, and n3 picks the encoding: 0 for a format 2 block, 1 for characters.
  LONG n1, n2, n3;
  // bTimerOut .. bTeoPrologue (15 bytes), ulDataLength, abData
  const char* structure;
};

// In a format 2 block the digits start one byte after the block does, so offset 0 gives 89 in the
// third byte and offset 1 gives 91. Lengths are little-endian: 13 command bytes read 0D000000.
const VerifyCase kVerifyCases[] = {
    {"Format2Block", "002000900826FFFFFFFFFFFFFF", 7, 0, 0,
     "46 00 89 47 04 0E04 02 01 0704 00 000000 0D000000 002000900826FFFFFFFFFFFFFF"},
    {"Format2BlockAtOffset1", "00200090090026FFFFFFFFFFFFFF", 1, 1, 0,
     "0A 00 91 47 0C 0E04 02 01 0704 00 000000 0E000000 00200090090026FFFFFFFFFFFFFF"},
    {"CharactersOverPlaceholders", "00200090082020202020202020", 6, 0, 1,
     "3C 00 82 08 00 0804 02 01 0704 00 000000 0D000000 00200090082020202020202020"},
    {"CharactersAfterPrefix", "002000900A31322020202020202020", 6, 2, 1,
     "3C 00 92 08 00 0804 02 01 0704 00 000000 0F000000 002000900A31322020202020202020"},
    {"HeaderOnlyGetsLcAndVariableLength", "00200003", 6, 0, 1,
     "3C 00 82 00 00 0C04 02 01 0704 00 000000 05000000 0020000300"},
    {"TimeoutCapsAt255Seconds", "00200003", 26, 0, 1,
     "FF 00 82 00 00 0C04 02 01 0704 00 000000 05000000 0020000300"},
};

class VerifyStructureTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyStructureTest, IsLaidOutByteByByte) {
  const VerifyCase& c = GetParam();
  KeypadRequest request = KeypadRequest::FromVerifyTemplate(HexBytes(c.commandTemplate), c.n1, c.n2, c.n3);
  EXPECT_EQ(request.kind, KeypadRequest::Kind::Verify);
  EXPECT_EQ(request.PinVerifyStructure(), HexBytes(c.structure));
}

INSTANTIATE_TEST_SUITE_P(CardKinds, VerifyStructureTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The 16 data bytes halve into two fields of 8, hence the offsets 00 and 08. The command's own
// maximum, 0E (14), is more than a field holds, so the limit stays 8.
TEST(KeypadRequestTest, GdChangeOnReaderSplitsTheDataIntoOldAndNew) {
  KeypadRequest request =
      KeypadRequest::FromReaderCommand(HexBytes("1A521801060E002400901020202020202020202020202020202020"));
  EXPECT_EQ(request.kind, KeypadRequest::Kind::Modify);
  EXPECT_EQ(request.PinModifyStructure(), HexBytes("3C 00 82 08 00 00 08 0804 03 02 03 0704 000102 000000 "
                                                   "15000000 002400901020202020202020202020202020202020"));
}

// The text object (50) comes before the command object (52). The card command is a bare header, so
// both offsets are 0 and an Lc of 00 is appended, which makes 5 bytes.
TEST(KeypadRequestTest, ZkaChangeOnReaderKeepsTheDisplayTextAndAppendsThePins) {
  KeypadRequest request = KeypadRequest::FromReaderCommand(
      HexBytes("26501B4269747465204B617274656E2D0A50494E2065696E676562656E20520701060000240003"));
  EXPECT_EQ(request.displayText, "Bitte Karten-\nPIN eingeben ");
  EXPECT_EQ(request.PinModifyStructure(),
            HexBytes("3C 00 82 00 00 00 00 0C04 03 02 03 0704 000102 000000 05000000 0024000300"));
}

// The 03 becomes 30 seconds (1E). The 05 lowers the maximum below the six placeholder bytes, while
// the block size stays 06.
TEST(KeypadRequestTest, ReaderCommandMaximumLimitsThePinLength) {
  KeypadRequest request = KeypadRequest::FromReaderCommand(HexBytes("10520E0103050020009006202020202020"));
  EXPECT_EQ(request.kind, KeypadRequest::Kind::Verify);
  EXPECT_EQ(request.PinVerifyStructure(),
            HexBytes("1E 00 82 06 00 0504 02 01 0704 00 000000 0B000000 0020009006202020202020"));
}

struct RefusedCase {
  const char* name;
  bool readerCommand;
  const char* hex;
  LONG n1, n2, n3;
};

// Each row breaks one rule. With a format 2 block at offset 2 the length nibble would sit at bit
// 20, and the position field ends at 15; a block of 16 characters overruns the same kind of
// four-bit field. For reader commands n1 to n3 are not used.
const RefusedCase kRefused[] = {
    {"TooShort", false, "002000", 6, 0, 1},
    {"LcDisagreesWithData", false, "0020009008202020", 6, 0, 1},
    {"OffsetBeyondData", false, "00200090022020", 6, 2, 1},
    {"HeaderOnlyWithOffset", false, "00200003", 6, 1, 1},
    {"HeaderOnlyAsBlock", false, "00200003", 6, 0, 0},
    {"TimeoutZero", false, "00200003", 0, 0, 1},
    {"UnknownEncoding", false, "00200003", 6, 0, 2},
    {"Format2LengthNibbleOutOfReach", false, "002000900A000026FFFFFFFFFFFFFF", 6, 2, 0},
    {"Format2WithoutRoomForDigits", false, "002000900126", 6, 0, 0},
    {"CharactersBlockTooLong", false, "0020009010 20202020202020202020202020202020", 6, 0, 1},
    {"ReaderLengthByteWrong", true, "1B521801060E002400901020202020202020202020202020202020", 0, 0, 0},
    {"ReaderObjectOverruns", true, "03520901", 0, 0, 0},
    {"ReaderWithoutCommand", true, "0450024142", 0, 0, 0},
    {"ReaderBinaryEncoding", true, "09520700060000240003", 0, 0, 0},
    {"ReaderOtherInstruction", true, "09520701060000B00003", 0, 0, 0},
    {"ReaderOddDataForTwoPins", true, "0D520B0106000024009003202020", 0, 0, 0},
};

class RefusedRequestTest : public ::testing::TestWithParam<RefusedCase> {};

// Both factories must throw while parsing, so their results are dropped. Another exception type is
// not caught here and fails the test through gtest.
TEST_P(RefusedRequestTest, FailsWithInvalidArgument) {
  const RefusedCase& c = GetParam();
  try {
    if (c.readerCommand)
      KeypadRequest::FromReaderCommand(HexBytes(c.hex));
    else
      KeypadRequest::FromVerifyTemplate(HexBytes(c.hex), c.n1, c.n2, c.n3);
    ADD_FAILURE() << "accepted";
  } catch (const siblings::TerminalFailure& failure) {
    EXPECT_EQ(failure.code, E_INVALIDARG);
    EXPECT_FALSE(failure.description.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Templates, RefusedRequestTest, ::testing::ValuesIn(kRefused),
                         [](const auto& row) { return std::string(row.param.name); });

// The reader's side: each structure the PC/SC terminal sends, read back as a reader reads it and
// completed with the typed PINs, gives the command the simulated terminal sends for the same call.
struct CompletedCase {
  const char* name;
  bool readerCommand;
  const char* hex;
  LONG n1, n2, n3;
  std::vector<const char*> pins;
  const char* command;
};

const CompletedCase kCompleted[] = {
    {"Format2Block", false, "002000900826FFFFFFFFFFFFFF", 7, 0, 0, {"123456"}, "002000900826123456FFFFFFFF"},
    {"Format2OddDigitsAtOffset1",
     false,
     "00200090090026FFFFFFFFFFFFFF",
     1,
     1,
     0,
     {"12345"},
     "0020009009002512345FFFFFFFFF"},
    {"CharactersOverBlanks",
     false,
     "00200090082020202020202020",
     6,
     0,
     1,
     {"1234567"},
     "00200090083132333435363720"},
    {"CharactersAppended", false, "00200003", 6, 0, 1, {"123456"}, "0020000306313233343536"},
    {"GdChange",
     true,
     "1A521801060E002400901020202020202020202020202020202020",
     0,
     0,
     0,
     {"1234", "56789"},
     "002400901031323334202020203536373839202020"},
    {"ZkaChangeAppended",
     true,
     "26501B4269747465204B617274656E2D0A50494E2065696E676562656E20520701060000240003",
     0,
     0,
     0,
     {"12345", "654321"},
     "002400030B3132333435363534333231"},
};

class CompletedCommandTest : public ::testing::TestWithParam<CompletedCase> {};

TEST_P(CompletedCommandTest, ReaderBuildsWhatTheSimulatedTerminalSends) {
  const CompletedCase& c = GetParam();
  KeypadRequest sent = c.readerCommand ? KeypadRequest::FromReaderCommand(HexBytes(c.hex))
                                       : KeypadRequest::FromVerifyTemplate(HexBytes(c.hex), c.n1, c.n2, c.n3);
  const bool modify = sent.kind == KeypadRequest::Kind::Modify;
  std::optional<KeypadRequest> read = modify
                                          ? KeypadRequest::FromPinModifyStructure(sent.PinModifyStructure())
                                          : KeypadRequest::FromPinVerifyStructure(sent.PinVerifyStructure());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->PinsEntered(), c.pins.size());
  std::vector<crypto::SecureString> pins;
  for (const char* pin : c.pins) {
    pins.emplace_back(pin);
    EXPECT_EQ(read->Check(pins.back()), KeypadRequest::Fit::Fits) << pin;
  }
  const crypto::SecureBytes command = read->CommandWith(pins);
  EXPECT_EQ(std::vector<std::uint8_t>(command.begin(), command.end()), HexBytes(c.command));
  EXPECT_EQ(read->timeoutSeconds, sent.timeoutSeconds);
}

INSTANTIATE_TEST_SUITE_P(CardKinds, CompletedCommandTest, ::testing::ValuesIn(kCompleted),
                         [](const auto& row) { return std::string(row.param.name); });

// Layouts other clients choose: right justification, binary digits, the length counted in bytes.
TEST(KeypadRequestTest, ReaderHonoursJustificationEncodingAndLengthField) {
  struct {
    const char* name;
    const char* structure;
    const char* command;
  } cases[] = {
      {"BcdRightJustified", "1E 00 85 04 00 0804 02 01 0704 00 000000 09000000 0020000104 00000000",
       "0020000104FF123456"},
      {"BinaryLeft", "1E 00 80 06 00 0604 02 01 0704 00 000000 0B000000 0020000106000000000000",
       "0020000106010203040506"},
      {"BlockOfThePinsOwnLength",
       "FF 00 82 00 00 2000 02 01 0904 00 000000 0D000000 00200090082020202020202020",
       "00200090083132333435362020"},
      {"AsciiWithLengthByte", "1E 00 8A 86 10 0604 02 01 0704 00 000000 0C000000 00200001070020202020 2020",
       "002000010706313233343536"},
  };
  for (const auto& c : cases) {
    std::optional<KeypadRequest> read = KeypadRequest::FromPinVerifyStructure(HexBytes(c.structure));
    ASSERT_TRUE(read.has_value()) << c.name;
    std::vector<crypto::SecureString> pins{crypto::SecureString("123456")};
    const crypto::SecureBytes command = read->CommandWith(pins);
    EXPECT_EQ(std::vector<std::uint8_t>(command.begin(), command.end()), HexBytes(c.command)) << c.name;
  }
}

TEST(KeypadRequestTest, ReaderRefusesStructuresItCannotHonour) {
  struct {
    const char* name;
    bool modify;
    const char* structure;
  } cases[] = {
      {"HeaderCut", false, "3C 00 82 08 00 0804 02 01 0704 00 0000"},
      {"DataLengthDisagrees", false,
       "3C 00 82 08 00 0804 02 01 0704 00 000000 0E000000 00200090082020202020202020"},
      {"TemplateWithoutHeader", false, "3C 00 82 08 00 0804 02 01 0704 00 000000 03000000 002000"},
      {"LcDisagrees", false, "3C 00 82 08 00 0804 02 01 0704 00 000000 09000000 002000900920202020"},
      {"BlockPastTheData", false,
       "3C 00 8A 08 00 0804 02 01 0704 00 000000 0D000000 00200090082020202020202020"},
      {"MoreDigitsThanTheBlock", false,
       "3C 00 82 04 00 0804 02 01 0704 00 000000 0D000000 00200090082020202020202020"},
      {"MinimumAboveMaximum", false,
       "3C 00 82 08 00 0406 02 01 0704 00 000000 0D000000 00200090082020202020202020"},
      {"ReservedEncoding", false,
       "3C 00 83 08 00 0804 02 01 0704 00 000000 0D000000 00200090082020202020202020"},
      {"NoEntryValidation", false,
       "3C 00 82 08 00 0804 00 01 0704 00 000000 0D000000 00200090082020202020202020"},
      {"BitPositionInsideAByte", false,
       "3C 00 20 08 00 0804 02 01 0704 00 000000 0D000000 00200090082020202020202020"},
      {"LengthFieldPastTheData", false,
       "3C 00 89 47 1F 0E04 02 01 0704 00 000000 0D000000 002000900826FFFFFFFFFFFFFF"},
      {"NewPinPastTheData", true,
       "3C 00 82 08 00 00 09 0804 03 02 03 0704 000102 000000 15000000 "
       "002400901020202020202020202020202020202020"},
      {"UnknownConfirmation", true,
       "3C 00 82 08 00 00 08 0804 07 02 03 0704 000102 000000 15000000 "
       "002400901020202020202020202020202020202020"},
      {"BcdAppended", true, "3C 00 81 00 00 00 00 0C04 03 02 03 0704 000102 000000 05000000 0024000300"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> structure = HexBytes(c.structure);
    EXPECT_FALSE(c.modify ? KeypadRequest::FromPinModifyStructure(structure)
                          : KeypadRequest::FromPinVerifyStructure(structure))
        << c.name;
  }
}

TEST(KeypadRequestTest, PinsOutsideTheRequestDoNotFit) {
  KeypadRequest block = KeypadRequest::FromVerifyTemplate(HexBytes("002000900826FFFFFFFFFFFFFF"), 7, 0, 0);
  KeypadRequest characters =
      KeypadRequest::FromVerifyTemplate(HexBytes("00200090082020202020202020"), 6, 0, 1);
  EXPECT_EQ(block.Check(crypto::SecureString("123")), KeypadRequest::Fit::TooShort);
  EXPECT_EQ(block.Check(crypto::SecureString("123456789012345")), KeypadRequest::Fit::TooLong);
  EXPECT_EQ(block.Check(crypto::SecureString("12a456")), KeypadRequest::Fit::NotDigits);
  EXPECT_EQ(characters.Check(crypto::SecureString("123456789")), KeypadRequest::Fit::TooLong);
  EXPECT_EQ(characters.Check(crypto::SecureString("ab12cd")), KeypadRequest::Fit::Fits);
}

// Entries are tag, length, big-endian value. Tag 13 with its two bytes must be stepped over by its
// length, and the final 0A04, cut off before its value, must not spoil the codes already read.
TEST(ReaderFeaturesTest, TakesTheKeypadCodesAndSkipsTheRest) {
  banking::ReaderFeatures f = banking::ReaderFeatures::Parse(
      HexBytes("0604 42330006 1302 ABCD 0704 42330007 0104 42330001 0204 42330002 0A04"));
  EXPECT_EQ(f.verifyPinDirect, 0x42330006u);
  EXPECT_EQ(f.modifyPinDirect, 0x42330007u);
  EXPECT_EQ(f.verifyPinStart, 0x42330001u);
  EXPECT_EQ(f.verifyPinFinish, 0x42330002u);
  EXPECT_TRUE(f.CanVerify());
  EXPECT_TRUE(f.CanModify());
}

// The lone 06 at the end has neither length nor value, so it must not count as a direct verify
// code. An empty list is valid and means no keypad.
TEST(ReaderFeaturesTest, StartWithoutFinishIsNoKeypad) {
  banking::ReaderFeatures f = banking::ReaderFeatures::Parse(HexBytes("0104 42330001 06"));
  EXPECT_FALSE(f.CanVerify());
  EXPECT_FALSE(f.CanModify());
  EXPECT_FALSE(banking::ReaderFeatures::Parse({}).CanVerify());
}

} // namespace
} // namespace zev::test
