// RegQueryValueExW on a hive whose parsed tree is kept against the same query right after the
// file changed: its text (so the hive is parsed again, as every read did before the tree was
// kept) or only its times (so the text is read and compared). Each way has a hive file of its own
// with the same keys, queried in alternating rounds; only the query itself is timed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQueriesPerRound = 200;
// About the classes, interfaces and settings a registered installation keeps in the user's hive.
constexpr int kClasses = 60;

void Require(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(what);
}

void SetString(HKEY key, const char16_t* name, const std::u16string& text) {
  Require(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS,
          "RegSetValueExW");
}

HKEY CreateKey(const std::u16string& path) {
  HKEY key = nullptr;
  Require(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) == ERROR_SUCCESS,
          "RegCreateKeyExW");
  return key;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// One way of querying: its registry folder and the open key whose value it reads.
struct Side {
  const char* name;
  std::filesystem::path folder;
  HKEY key = nullptr;
  double seconds = 0;
};

void Fill(Side& side) {
  std::filesystem::create_directory(side.folder);
  chmod(side.folder.c_str(), 0700);
  setenv("ZEV_COMPAT_ROOT", side.folder.c_str(), 1);
  for (int i = 0; i < kClasses; ++i) {
    const std::string clsid = "{6D3F0C1E-0000-4A4B-9C9D-" + std::to_string(100000000000 + i) + "}";
    HKEY key = CreateKey(u"Software\\Classes\\CLSID\\" + Wide(clsid) + u"\\InprocServer32");
    SetString(key, nullptr, u"/usr/lib/zevsecurity/libzevsecurityicc.so");
    SetString(key, u"ThreadingModel", u"Both");
    RegCloseKey(key);
  }
  side.key = CreateKey(u"SOFTWARE\\Sorvent\\Kavio");
  SetString(side.key, u"CardReaderClass2", u"1");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double TimedQuery(HKEY key) {
  char16_t buffer[16];
  DWORD size = sizeof buffer;
  const auto start = Clock::now();
  const LONG status =
      RegQueryValueExW(key, u"CardReaderClass2", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Require(status == ERROR_SUCCESS && buffer[0] == u'1', "RegQueryValueExW");
  return seconds;
}

// Before each query: nothing, new times, or a new text of the same hive (one line end more or less).
enum class Change { kNone, kTimes, kText };

void Round(Side& side, Change change) {
  const std::filesystem::path hive = side.folder / "user.json";
  const std::string text = ReadFile(hive);
  for (int i = 0; i < kQueriesPerRound; ++i) {
    if (change == Change::kTimes) {
      Require(utimensat(AT_FDCWD, hive.c_str(), nullptr, 0) == 0, "utimensat");
    } else if (change == Change::kText) {
      std::ofstream(hive, std::ios::binary) << (i % 2 ? text : text + "\n");
    }
    side.seconds += TimedQuery(side.key);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/zev-bench-registry-XXXXXX";
  Require(mkdtemp(pattern) != nullptr, "mkdtemp");
  const std::filesystem::path root = pattern;
  int result = 0;
  try {
    Side kept{"kept", root / "kept"};
    Side compared{"text compared", root / "compared"};
    Side parsed{"parsed again", root / "parsed"};
    Side* sides[] = {&kept, &compared, &parsed};
    const Change changes[] = {Change::kNone, Change::kTimes, Change::kText};
    for (Side* side : sides)
      Fill(*side);
    // A kept tree is trusted by its file's times only once they are older than their granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (int i = 0; i < 3; ++i)
      Round(*sides[i], changes[i]);
    for (Side* side : sides)
      side->seconds = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 3; ++i) {
        const int which = (i + round) % 3;
        Round(*sides[which], changes[which]);
      }
    }
    std::printf("hive of %ju bytes, %d rounds of %d queries\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(kept.folder / "user.json")), rounds,
                kQueriesPerRound);
    const double queries = static_cast<double>(rounds) * kQueriesPerRound;
    std::printf("%-14s %12s %22s\n", "way", "us/query", "ratio to kept");
    for (Side* side : sides) {
      std::printf("%-14s %12.2f %22.2f\n", side->name, side->seconds / queries * 1e6,
                  side->seconds / kept.seconds);
      RegCloseKey(side->key);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    result = 1;
  }
  std::filesystem::remove_all(root);
  return result;
}
