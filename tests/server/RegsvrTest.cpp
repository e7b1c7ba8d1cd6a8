// zevregsvr as an installer runs it: messages and exit codes, and what a failed registration
// leaves in the registry.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zev/zevsecurity.h>

#include "ServerTestSupport.h"

namespace zev::test {
namespace {

namespace fs = std::filesystem;

class RegsvrTest : public ::testing::Test {
protected:
  // The server finds the trace library it links beside itself ($ORIGIN), as installed.
  static void CopyServer(const fs::path& copy) {
    fs::copy_file(ZEV_SERVER_MODULE, copy);
    fs::copy_file(ZEV_KAVIO_MODULE, copy.parent_path() / fs::path(ZEV_KAVIO_MODULE).filename(),
                  fs::copy_options::skip_existing);
  }

  // A copy of the server at a path of exactly `length` characters.
  std::string ServerCopyOfPathLength(std::size_t length) {
    const std::string fileName = "libzevsecurityicc.so";
    fs::path folder = fs::canonical(registry.Path()) / ("len" + std::to_string(length));
    // Characters still to add as folders, each with its separator; never a single one left.
    std::size_t missing = length - folder.string().size() - 1 - fileName.size();
    while (missing > 0) {
      std::size_t part = std::min<std::size_t>(missing - 1, 100);
      if (missing - (part + 1) == 1)
        --part;
      folder /= std::string(part, 'd');
      missing -= part + 1;
    }
    fs::create_directories(folder);
    const fs::path copy = folder / fileName;
    CopyServer(copy);
    EXPECT_EQ(copy.string().size(), length);
    return copy.string();
  }

  TempRegistryRoot registry;
};

TEST_F(RegsvrTest, ReportsWhatWentWrong) {
  const std::string notALibrary = (registry.Path() / "text.so").string();
  std::ofstream(notALibrary) << "not a shared object";
  const std::string missing = (registry.Path() / "missing.so").string();
  const struct {
    const char* name;
    std::string arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {"NoModule", "", 1, "usage: zevregsvr [/u] [/s] MODULE"},
      {"TwoModules", "a.so b.so", 1, "usage: zevregsvr [/u] [/s] MODULE"},
      {"Help", "--help", 0, "usage: zevregsvr [/u] [/s] MODULE"},
      {"Version", "--version", 0, "zevregsvr "},
      {"MissingEvenWhenSilent", "/s " + Quoted(missing), 3,
       "the module \"" + missing + "\" was not found: The system cannot find the file specified."},
      {"NotALibrary", Quoted(notALibrary), 3, "the module \"" + notALibrary + "\" failed to load: "},
      {"NoRegisterEntry", Quoted(ZEV_KAVIO_MODULE), 4, "the entry point DllRegisterServer was not found"},
      {"NoUnregisterEntry", "/U " + Quoted(ZEV_KAVIO_MODULE), 4,
       "the entry point DllUnregisterServer was not found"},
      {"Registers", Quoted(ZEV_SERVER_MODULE), 0,
       "DllRegisterServer in \"" + std::string(ZEV_SERVER_MODULE) + "\" succeeded.\n"},
      {"Unregisters", "-u " + Quoted(ZEV_SERVER_MODULE), 0, "DllUnregisterServer in \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = RunRegsvr(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
  }
}

// MAX_PATH is 260 with the terminating null, so 259 characters is the longest path that fits and
// 260 the shortest that does not.
TEST_F(RegsvrTest, ModulePathMustFitMaxPath) {
  const std::string fits = ServerCopyOfPathLength(259);
  const ToolResult registered = RunRegsvr("/s " + Quoted(fits));
  EXPECT_EQ(registered.exitCode, 0) << registered.output;
  // Taken after the successful registration, so the comparison at the end also shows that the
  // refused one left the existing entries as they were.
  const std::set<std::string> entries = RegistryEntries(registry);
  EXPECT_TRUE(
      entries.count("CLSID\\" + GuidText(CLSID_ZEVSecurityICC) + "\\InprocServer32 [] = \"" + fits + "\""));

  const std::string tooLong = ServerCopyOfPathLength(260);
  const ToolResult refused = RunRegsvr("/s " + Quoted(tooLong));
  EXPECT_EQ(refused.exitCode, 5);
  EXPECT_NE(refused.output.find(
                "failed with error 0x8007007A: The data area passed to a system call is too small."),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(RegistryEntries(registry), entries) << "nothing is written";
}

// A bare file name means the file in the current folder, not one the loader finds elsewhere.
TEST_F(RegsvrTest, BareFileNameIsTheFileInTheCurrentFolder) {
  const fs::path folder = fs::canonical(registry.Path());
  CopyServer(folder / "libcopy.so");
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  const ToolResult result = RunRegsvr("/s libcopy.so");
  fs::current_path(previous);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(RegistryEntries(registry).count("CLSID\\" + GuidText(CLSID_ZEVSecurityICC) +
                                              "\\InprocServer32 [] = \"" + (folder / "libcopy.so").string() +
                                              "\""));
}

TEST_F(RegsvrTest, BrokenHiveIsReportedAndLeftAlone) {
  for (const fs::path& hive : {registry.UserHive(), registry.MachineHive()})
    std::ofstream(hive) << "{ broken";
  const ToolResult result = RunRegsvr(Quoted(ZEV_SERVER_MODULE));
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_NE(result.output.find("DllRegisterServer in \"" + std::string(ZEV_SERVER_MODULE) +
                               "\" failed with error 0x8007"),
            std::string::npos)
      << result.output;
  const fs::path written = geteuid() == 0 ? registry.MachineHive() : registry.UserHive();
  EXPECT_NE(result.output.find(written.string() + " is not a hive"), std::string::npos)
      << "the file written is named: " << result.output;
  for (const fs::path& hive : {registry.UserHive(), registry.MachineHive()}) {
    std::ifstream in(hive);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "{ broken");
  }
}

} // namespace
} // namespace zev::test
