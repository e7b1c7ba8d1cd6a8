// The APDU trace both terminals keep: what it shows of commands and answers, and how it opens its file.
#include "terminals/common/ApduTrace.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "siblings/banking/FakePcsc.h"
#include "support/TempRegistryRoot.h"

namespace zev::test {
namespace {

// A row of the table: a dialogue with the card and the complete text the trace must make of it.
struct TraceCase {
  const char* name;
  // Command and answer in turn.
  std::vector<std::pair<const char*, const char*>> exchanges;
  const char* trace;
};

// Found by GoogleTest through the argument type, so a failing row is reported by its name instead
// of its raw bytes.
void PrintTo(const TraceCase& c, std::ostream* out) {
  *out << c.name;
}

class ApduTraceMaskTest : public testing::TestWithParam<TraceCase> {};

// The whole output is compared, so a secret that appears anywhere, or a line too many, fails the
// row.
TEST_P(ApduTraceMaskTest, ShowsWhatIsNoSecret) {
  std::ostringstream out;
  // One trace serves all exchanges of a row, because the masking of an answer can depend on the
  // command before it.
  siblings::ApduTrace trace;
  trace.SetStream(&out);
  for (const auto& [command, answer] : GetParam().exchanges) {
    trace.Command(SecureHex(command));
    trace.Answer(SecureHex(answer));
  }
  EXPECT_EQ(out.str(), GetParam().trace);
}

// Masked commands keep their four header bytes and replace the rest with eight stars, whatever its
// length; without a body, as in VerifyStatusQuery, nothing is replaced. Answers are split before
// their last two bytes, the status. In DecipherInParts the answer to 00C0 continues the secret and
// is masked too, but after 9000 the next read shows its data again. The single byte of NoAnswer is
// too short for a status.
INSTANTIATE_TEST_SUITE_P(
    Table, ApduTraceMaskTest,
    testing::Values(
        TraceCase{
            "Select", {{"00A4040C09D27600006748420100", "9000"}}, "> 00A4040C09D27600006748420100\n< 9000\n"},
        TraceCase{"ReadBinary", {{"00B000000C", "0123456789AB9000"}}, "> 00B000000C\n< 0123456789AB 9000\n"},
        // Neither the PIN nor its length (Lc) shows: a four- and a six-digit PIN trace alike.
        TraceCase{"VerifyFourDigits", {{"002000030431323334", "63C2"}}, "> 00200003 ********\n< 63C2\n"},
        TraceCase{"VerifySixDigits", {{"0020000306313233343536", "63C2"}}, "> 00200003 ********\n< 63C2\n"},
        TraceCase{
            "VerifyPinBlock", {{"002000900826123456FFFFFFFF", "9000"}}, "> 00200090 ********\n< 9000\n"},
        TraceCase{"ChangeReferenceData",
                  {{"0024000310313233343536373839", "0102"}},
                  "> 00240003 ********\n< 0102\n"},
        TraceCase{"ResetRetryCounter", {{"002C000306313233343536", "9000"}}, "> 002C0003 ********\n< 9000\n"},
        TraceCase{
            "EnableVerification", {{"0028008106313233343536", "9000"}}, "> 00280081 ********\n< 9000\n"},
        TraceCase{
            "DisableVerification", {{"0026008106313233343536", "9000"}}, "> 00260081 ********\n< 9000\n"},
        TraceCase{"VerifyStatusQuery", {{"00200081", "63C3"}}, "> 00200081\n< 63C3\n"},
        // The cryptogram is no secret; the session key the card answers is.
        TraceCase{"Decipher",
                  {{"002A80860400A1B2C3", "00112233445566779000"}},
                  "> 002A80860400A1B2C3\n< ******** 9000\n"},
        TraceCase{"DecipherInParts",
                  {{"002A80860400A1B2C3", "0011226104"},
                   {"00C0000004", "445566779000"},
                   {"00B0000002", "ABCD9000"}},
                  "> 002A80860400A1B2C3\n< ******** 6104\n> 00C0000004\n< ******** 9000\n"
                  "> 00B0000002\n< ABCD 9000\n"},
        TraceCase{"GetResponseOfAPlainCommand",
                  {{"00B0000000", "00116102"}, {"00C0000002", "22339000"}},
                  "> 00B0000000\n< 0011 6102\n> 00C0000002\n< 2233 9000\n"},
        TraceCase{"ComputeSignature", {{"002A9E9A00", "0A0B9000"}}, "> 002A9E9A00\n< 0A0B 9000\n"},
        TraceCase{"NoAnswer", {{"00B0000001", "01"}}, "> 00B0000001\n< (keine Antwort)\n"}),
    [](const testing::TestParamInfo<TraceCase>& row) { return std::string(row.param.name); });

class ApduTraceFileTest : public testing::Test {
protected:
  // Gives an empty string if the file is missing, so a comparison with expected text then fails.
  static std::string Contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempRegistryRoot root;
  // Built from root, which must therefore stay declared before it.
  std::filesystem::path file = root.Path() / "apdu.log";
};

TEST_F(ApduTraceFileTest, AppendsToAFileOnlyItsOwnerMayRead) {
  // Under this mask an ordinary new file would get 0644, so 0600 at the end shows that the trace
  // asks for the narrower mode itself. The mask belongs to the whole process and is put back
  // before the checks.
  const mode_t previous = umask(022);
  {
    // The first trace ends with this block, so the second one meets an existing file and must
    // append to it.
    siblings::ApduTrace trace;
    trace.SetFile(file.string());
    trace.Line("first");
  }
  siblings::ApduTrace trace;
  trace.SetFile(file.string());
  EXPECT_EQ(trace.FilePath(), file.string());
  trace.Line("second");
  umask(previous);
  // The second trace is still alive here, so its line has to reach the file without waiting for
  // the destructor.
  EXPECT_EQ(Contents(file), "first\nsecond\n");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ApduTraceFileTest, RefusesASymbolicLink) {
  const std::filesystem::path target = root.Path() / "target.log";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // link is made.
  std::ofstream(target) << "kept\n";
  std::filesystem::create_symlink(target, file);
  siblings::ApduTrace trace;
  EXPECT_THROW(trace.SetFile(file.string()), std::runtime_error);
  // A trace whose SetFile threw must still accept lines, and must not have kept the link's target
  // open for them.
  trace.Line("not written");
  EXPECT_EQ(Contents(target), "kept\n");
}

} // namespace
} // namespace zev::test
