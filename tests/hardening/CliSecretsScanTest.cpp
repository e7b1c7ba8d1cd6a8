// The command-line host after a full session on a virtual card of each kind - login, contact,
// signature, PIN change, login with the new PIN, a wrong PIN - shows the PINs nowhere: not in its
// output, not in the trace file, not in any file of the registry root but the card's own image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/VirtualCard.h"
#include "support/TempRegistryRoot.h"
#include "tools/ZevsecRun.h"

namespace zev::test {
namespace {

namespace fs = std::filesystem;

// None of the three PINs occurs in another or in the digest and contact data below, so a hit in a
// scanned text is a real leak and tells which PIN it was.
constexpr char kPin[] = "482915";
constexpr char kNewPin[] = "739164";
constexpr char kWrongPin[] = "551207";
// 40 hex digits, that is 20 bytes.
constexpr char kDigest[] = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CliSecretsScanTest : public testing::TestWithParam<sim::CardKind> {};

TEST_P(CliSecretsScanTest, NoOutputTraceOrHiveShowsAPin) {
  TempRegistryRoot registry;
  ASSERT_EQ(RunZevsec({"register"}).exitCode, 0);
  // Lies under the registry root, so the directory walk at the end reads it along with the other
  // files.
  const fs::path trace = registry.Path() / "trace.log";
  ASSERT_EQ(RunZevsec({"config", "set", "TraceFile", trace.string()}).exitCode, 0);

  sim::NewCardOptions options;
  options.kind = GetParam();
  options.pin = kPin;
  options.contacts = {
      sim::NewContact{"Bank", "280", "12030000", "USER1", "CUSTOMER1", 2, "hbci.example.de", "3000"}};
  const std::string image = (registry.Path() / "card.json").string();
  sim::CreateCardImage(image, options);
  // Puts the global options before the command, so {"info"} runs as --card, the image path,
  // --pin-stdin, info. The PINs travel on standard input and are not among the arguments.
  auto onCard = [&](std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"--card", image, "--pin-stdin"});
    return RunZevsec(args, input);
  };

  // An Orlanet card skips the PIN change and the login that follows it; the new PIN is still
  // searched for, though it was not entered.
  const bool changes = GetParam() != sim::CardKind::Orlanet;
  const std::string pin = std::string(kPin) + "\n";
  // Elements of a braced list are evaluated left to right, so the wrong PIN is entered after the
  // three runs with the right one.
  std::vector<ZevsecResult> runs{onCard({"info"}, pin), onCard({"contact", "show"}, pin),
                                 onCard({"sign", kDigest}, pin),
                                 onCard({"info"}, std::string(kWrongPin) + "\n")};
  EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err;
  EXPECT_EQ(runs[2].exitCode, 0) << runs[2].err;
  if (changes) {
    // Three input lines: the current PIN, then the new one twice.
    runs.push_back(onCard({"change-pin"}, pin + kNewPin + "\n" + kNewPin + "\n"));
    EXPECT_EQ(runs.back().exitCode, 0) << runs.back().err;
    // Exit code 0 here shows that the change reached the card image, since this run knows just the
    // new PIN.
    runs.push_back(onCard({"--json", "info"}, std::string(kNewPin) + "\n"));
    EXPECT_EQ(runs.back().exitCode, 0) << runs.back().err;
  }

  std::vector<std::string> texts;
  for (const auto& run : runs)
    texts.push_back(run.out + run.err);
  // Walked after the last run, so the files hold what the whole session wrote. The image is
  // recognised by its path, which is built from the same root as the paths of the walk.
  for (const auto& entry : fs::recursive_directory_iterator(registry.Path()))
    if (entry.is_regular_file() && entry.path() != image)
      texts.push_back(ReadAll(entry.path()));
  for (const char* secret : {kPin, kNewPin, kWrongPin})
    for (const auto& text : texts)
      EXPECT_EQ(text.find(secret), std::string::npos) << "PIN " << secret << " in:\n" << text.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(CardKinds, CliSecretsScanTest,
                         testing::Values(sim::CardKind::Orlanet, sim::CardKind::GD, sim::CardKind::ZKA),
                         [](const testing::TestParamInfo<sim::CardKind>& row) {
                           return std::string(sim::CardKindName(row.param));
                         });

} // namespace
} // namespace zev::test
