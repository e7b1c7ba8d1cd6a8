/*
 * Checks the text that TraceLog hands to KavioTrace and the way ProgramName shortens a path. The
 * KavioTrace defined here appends each text to traces; SingleTrace then expects exactly one and
 * splits it into header fields and message. Because traces is shared by the whole program, SetUp
 * empties it before each TraceLogTest test. A table of paths checks ProgramName by itself.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "config/TraceLog.h"

namespace {

std::vector<std::string> traces;

} // namespace

// The test program's own trace entry takes the place of libkavio's, so every text handed over is
// seen here exactly as passed.
extern "C" void KavioTrace(const char* text) {
  traces.emplace_back(text);
}

namespace {

using zev::config::ProgramName;
using zev::config::TraceLog;

class TraceLogTest : public ::testing::Test {
protected:
  void SetUp() override { traces.clear(); }

  // The header fields of the one text traced, and the message after them.
  struct Trace {
    std::string program;
    unsigned long threadId = 0;
    int day, month, year, hour, minute, second;
    std::string message;
  };
  static Trace SingleTrace() {
    EXPECT_EQ(traces.size(), 1u);
    // The pattern also accepts an empty program name, so the test has to check for that itself.
    // The date runs day, month, year.
    static const std::regex header(
        R"(----------------\[([^,]*),(\d+),(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\]\r\n)");
    std::smatch m;
    Trace trace{};
    // match_continuous ties the match to the first character, so any text before the header is a
    // failure. The Trace returned then has zeros in its number fields.
    if (traces.empty() || !std::regex_search(traces[0], m, header, std::regex_constants::match_continuous)) {
      ADD_FAILURE() << "no header in: " << (traces.empty() ? "" : traces[0]);
      return trace;
    }
    trace.program = m[1];
    trace.threadId = std::stoul(m[2]);
    trace.day = std::stoi(m[3]);
    trace.month = std::stoi(m[4]);
    trace.year = std::stoi(m[5]);
    trace.hour = std::stoi(m[6]);
    trace.minute = std::stoi(m[7]);
    trace.second = std::stoi(m[8]);
    trace.message = m.suffix();
    return trace;
  }
};

// Packs a time into one number that sorts by time: year 2001, month 2, day 3, 04:05:06 gives
// 20010203040506. 100LL is needed because 14 digits do not fit in 32 bits.
long long Stamp(int year, int month, int day, int hour, int minute, int second) {
  return ((((year * 100LL + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
}
long long Stamp(const SYSTEMTIME& t) {
  return Stamp(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

TEST_F(TraceLogTest, OneTextWithHeaderAndFormattedMessage) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  TraceLog("Parser %s statt %d, Code %02X", "Msxml2.DOMDocument.4.0", 5, 0xA);
  SYSTEMTIME after{};
  GetLocalTime(&after);

  const Trace trace = SingleTrace();
  char modulePath[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, modulePath, MAX_PATH);
  // The expected name comes from ProgramName too, so this shows only that the header names the
  // running executable; kPrograms covers the cutting.
  EXPECT_EQ(trace.program, ProgramName(modulePath));
  EXPECT_FALSE(trace.program.empty());
  EXPECT_EQ(trace.threadId, GetCurrentThreadId());
  // The header holds whole seconds, so the traced time may equal either bound.
  const long long traced = Stamp(trace.year, trace.month, trace.day, trace.hour, trace.minute, trace.second);
  EXPECT_LE(Stamp(before), traced);
  EXPECT_GE(Stamp(after), traced);
  EXPECT_EQ(trace.message, "Parser Msxml2.DOMDocument.4.0 statt 5, Code 0A");
}

TEST_F(TraceLogTest, LongMessageIsCutAt4049Characters) {
  const std::string message(5000, 'x');
  TraceLog("%s", message.c_str());

  EXPECT_EQ(SingleTrace().message, message.substr(0, 4049));
}

struct ProgramCase {
  const char* name;
  const char* path;
  const char* program;
};

void PrintTo(const ProgramCase& row, std::ostream* out) {
  *out << row.name;
}

// The last dot counts even inside a folder name: C:\Tools.old\Host is first cut to C:\Tools, which
// leaves Tools.
const ProgramCase kPrograms[] = {
    {"WindowsExecutable", "C:\\Programme\\Bank\\Host.exe", "Host"},
    {"DotOnlyInFolderName", "C:\\Tools.old\\Host", "Tools"},
    {"LinuxExecutable", "/usr/bin/zevsec", "zevsec"},
    {"LinuxDotOnlyInFolderName", "/opt/kavio.d/bin/host", "kavio"},
    {"NoFolder", "host.exe", "host"},
    {"Empty", "", ""},
};

class ProgramNameTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramNameTest, CutsAtLastDotThenTakesThePartAfterTheLastSeparator) {
  EXPECT_EQ(ProgramName(GetParam().path), GetParam().program);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProgramNameTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
