// The part 10 structures as they reach the reader, byte by byte, for the templates and reader
// commands the card kinds send, and the templates that cannot be expressed.
#include <gtest/gtest.h>

#include "siblings/banking/FakePcsc.h"
#include "terminals/common/TerminalFailure.h"
#include "terminals/common/KeypadRequest.h"
#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::test {
namespace {

using siblings::KeypadRequest;

struct VerifyCase {
  const char* name;
  const char* commandTemplate;
  LONG n1, n2, n3;
  // bTimerOut .. bTeoPrologue (15 bytes), ulDataLength, abData
  const char* structure;
};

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

TEST(KeypadRequestTest, GdChangeOnReaderSplitsTheDataIntoOldAndNew) {
  KeypadRequest request =
      KeypadRequest::FromReaderCommand(HexBytes("1A521801060E002400901020202020202020202020202020202020"));
  EXPECT_EQ(request.kind, KeypadRequest::Kind::Modify);
  EXPECT_EQ(request.PinModifyStructure(), HexBytes("3C 00 82 08 00 00 08 0804 03 02 03 0704 000102 000000 "
                                                   "15000000 002400901020202020202020202020202020202020"));
}

TEST(KeypadRequestTest, ZkaChangeOnReaderKeepsTheDisplayTextAndAppendsThePins) {
  KeypadRequest request = KeypadRequest::FromReaderCommand(
      HexBytes("26501B4269747465204B617274656E2D0A50494E2065696E676562656E20520701060000240003"));
  EXPECT_EQ(request.displayText, "Bitte Karten-\nPIN eingeben ");
  EXPECT_EQ(request.PinModifyStructure(),
            HexBytes("3C 00 82 00 00 00 00 0C04 03 02 03 0704 000102 000000 05000000 0024000300"));
}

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

TEST(ReaderFeaturesTest, StartWithoutFinishIsNoKeypad) {
  banking::ReaderFeatures f = banking::ReaderFeatures::Parse(HexBytes("0104 42330001 06"));
  EXPECT_FALSE(f.CanVerify());
  EXPECT_FALSE(f.CanModify());
  EXPECT_FALSE(banking::ReaderFeatures::Parse({}).CanVerify());
}

} // namespace
} // namespace zev::test
