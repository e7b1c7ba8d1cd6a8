// Card images on disk: created with fresh keys, every change written back atomically, mode 0600,
// readable JSON, and refused with a readable text when broken.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "CardExchange.h"
#include "errors/Bstr.h"
#include "sim/CardFile.h"
#include "sim/CardImage.h"
#include "sim/StatusWords.h"
#include "terminals/sim/SimulatedTerminal.h"

namespace zev::sim::test {
namespace {

namespace fs = std::filesystem;

class CardImageTest : public testing::Test {
protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run at the same time out of each other's
    // folders; whatever an earlier run left under the same name is removed first.
    folder = fs::temp_directory_path() / ("simcards-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = (folder / "card.json").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // A GD card with PIN 4711 at `at`.
  static void NewGdCard(const std::string& at) {
    NewCardOptions options;
    options.kind = CardKind::GD;
    options.pin = "4711";
    CreateCardImage(at, options);
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path folder;
  std::string path;
};

std::u16string ErrorDescription() {
  IErrorInfo* raw = nullptr;
  if (GetErrorInfo(0, &raw) != S_OK || !raw)
    return {};
  ComPtr<IErrorInfo> info = ComPtr<IErrorInfo>::Attach(raw);
  Bstr text;
  info->GetDescription(text.Put());
  return std::u16string(text.View());
}

constexpr const char* kSelectGd = "00A4040C09D27600007448420110";
constexpr const char* kWrongGdPin = "00200090083939393920202020";
constexpr const char* kGdPin4711 = "00200090083437313120202020";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status word of VERIFY with `verify` on the GD card of the image, the card opened anew.
std::uint16_t GdVerify(const std::string& image, const char* verify) {
  auto card = OpenCardImage(image);
  Send(*card, kSelectGd);
  return Send(*card, verify).sw;
}

TEST_F(CardImageTest, ChangesSurviveReopening) {
  NewCardOptions options;
  options.kind = CardKind::GD;
  options.pin = "4711";
  options.contacts.push_back({"", "280", "10020030", "USER1", "CUSTOMER1", 2, "banking.example", "3000"});
  CreateCardImage(path, options);
  EXPECT_EQ(CardImage::Load(path).kind, "gd");
  {
    // The block destroys this card before the image is opened again, so what the second card knows
    // must have come from the disk.
    auto card = OpenCardImage(path);
    EXPECT_EQ(card->Atr(), FromHex("3BB794008131FE6553504B32339000D1"));
    ASSERT_EQ(Send(*card, "00A4040C09D27600007448420110").sw, sw::kOk);
    EXPECT_EQ(Send(*card, "00200090083939393920202020").sw, 0x63C2);
  }
  auto card = OpenCardImage(path);
  ASSERT_EQ(Send(*card, "00A4040C09D27600007448420110").sw, sw::kOk);
  // Without data the command only asks for the tries left: 63C2 means two, after the one wrong PIN
  // given before reopening.
  EXPECT_EQ(Send(*card, "00200090").sw, 0x63C2) << "the failed try is remembered";
  ASSERT_EQ(Send(*card, "00200090083437313120202020").sw, sw::kOk);
  // Reads record 1 without selecting a file: the upper five bits of 94 are the short identifier
  // 18, and the lower three say that the record is given by number.
  Answer record = Send(*card, "00B2019400");
  ASSERT_EQ(record.data.size(), 154u) << "bank user ID and system ID included";
  // The bank code follows the three characters of the country code 280.
  EXPECT_EQ(std::string(record.data.begin() + 3, record.data.begin() + 11), "10020030");

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Lists the whole folder, so a temporary file left behind by a write would show up whatever its
  // name.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{fs::path(path).filename().string(),
                                          fs::path(path).filename().string() + ".lock"}))
      << "no temporary file left";
}

TEST_F(CardImageTest, ImageIsReadableJsonAndTheDescriptionKeepsSecrets) {
  NewCardOptions options;
  options.kind = CardKind::Orlanet;
  options.pin = "24680";
  CreateCardImage(path, options);
  std::ifstream in(path);
  nlohmann::json image = nlohmann::json::parse(in);
  EXPECT_EQ(image["kind"], "orlanet");
  EXPECT_EQ(image["atr"], "3BB794008131FE6553504B32339000D1");
  EXPECT_EQ(image["keys"].size(), 2u);

  std::string description = DescribeCardImage(path);
  EXPECT_NE(description.find("A603 (SFI 12) contact records"), std::string::npos) << description;
  EXPECT_EQ(description.find("PRIVATE KEY"), std::string::npos);
  // In a PIN block the PIN 24680 would appear as 25 24 68 0, the digit 2 and the length 5 before
  // its digits, so this is the text to look for.
  EXPECT_EQ(description.find("2524680"), std::string::npos) << "no PIN block";
}

// The image of a new card with `levels` more dedicated files nested below the master file, and
// `identification` (JSON text) in place of its own. The deep parts are written as text: the JSON
// library's own writer recurses and would overflow the stack of the test first.
std::string DeepImage(const std::string& path, std::size_t levels, const std::string& identification = "") {
  CreateCardImage(path, NewCardOptions{}, BuiltInCardKinds(), ExistingImage::Replace);
  nlohmann::json image = nlohmann::json::parse(std::ifstream(path));
  const std::string marker = "@@deep@@";
  if (levels > 0)
    image["files"]["children"].push_back(marker);
  if (!identification.empty())
    image["identification"] = marker;
  std::string deep;
  if (levels > 0) {
    for (std::size_t i = 1; i < levels; ++i)
      deep += R"({"fid":"DF01","structure":"dedicated","children":[)";
    deep += R"({"fid":"DF01","structure":"dedicated"})";
    for (std::size_t i = 1; i < levels; ++i)
      deep += "]}";
  } else {
    deep = identification;
  }
  std::string text = image.dump();
  text.replace(text.find('"' + marker + '"'), marker.size() + 2, deep);
  return text;
}

// A new image whose first file in the master file has `rule` as its read access.
std::string WithReadRule(const std::string& path, const std::string& rule) {
  CreateCardImage(path, NewCardOptions{}, BuiltInCardKinds(), ExistingImage::Replace);
  nlohmann::json image = nlohmann::json::parse(std::ifstream(path));
  image["files"]["children"][0]["read"] = rule;
  return image.dump();
}

std::string NestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(CardImageTest, BrokenImagesAreRefusedReadably) {
  struct Broken {
    const char* name;
    std::string content;
  };
  const std::string scratch = (folder / "scratch.json").string();
  for (const Broken& broken :
       {Broken{"not JSON", "{"}, Broken{"another document", R"({"format":"other"})"},
        Broken{"no files", R"({"format":"zevsim card image","version":1,"kind":"gd",
                               "atr":"3B00","keys":[]})"},
        Broken{"files deeper than 16 levels", DeepImage(scratch, CardFile::kMaxDepth)},
        Broken{"files nested 20,000 deep", DeepImage(scratch, 20000)},
        Broken{"identification nested 20,000 deep", DeepImage(scratch, 0, NestedArrays(20000))},
        Broken{"a megabyte of [", std::string(1 << 20, '[')},
        Broken{"larger than any image", std::string(CardImageFile::kMaxSize + 1, ' ') + "{}"},
        Broken{"a PIN reference with a sign", WithReadRule(scratch, "pin +1")},
        Broken{"a PIN reference of one digit", WithReadRule(scratch, "pin  1")}}) {
    std::ofstream(path) << broken.content;
    EXPECT_THROW(OpenCardImage(path), std::runtime_error) << broken.name;
  }
  std::ofstream(path) << DeepImage(scratch, CardFile::kMaxDepth - 1);
  EXPECT_NO_THROW(OpenCardImage(path)) << "a tree of the deepest allowed";
  EXPECT_THROW(OpenCardImage((folder / "missing.json").string()), std::runtime_error);
}

TEST_F(CardImageTest, OptionsACardCannotHoldAreRefused) {
  struct Refused {
    const char* name;
    NewCardOptions options;
  };
  NewCardOptions shortPin, sixContacts, twoKeysOnGd, longBankCode;
  shortPin.pin = "123";
  sixContacts.contacts.resize(6);
  twoKeysOnGd.kind = CardKind::GD;
  twoKeysOnGd.zkaTwoKeys = true;
  longBankCode.contacts.push_back({});
  longBankCode.contacts[0].bankCode = std::string(31, '1');
  for (const Refused& refused :
       {Refused{"short PIN", shortPin}, Refused{"six contacts", sixContacts},
        Refused{"two keys on GD", twoKeysOnGd}, Refused{"long bank code", longBankCode}}) {
    // Options that don't fit raise invalid_argument, while a broken image raises runtime_error.
    EXPECT_THROW(CreateCardImage(path, refused.options), std::invalid_argument) << refused.name;
  }
  // None of the four refusals may leave an image behind, not even a partial one.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CardImageTest, SavesGoToTheFileFoundAtOpeningNeverThroughLinksSwappedInLater) {
  fs::create_directories(folder / "real");
  fs::create_directories(folder / "elsewhere");
  fs::create_directory_symlink(folder / "real", folder / "cards");
  const fs::path victim = folder / "victim";
  std::ofstream(victim) << "another file";
  NewGdCard((folder / "real" / "card.json").string());

  auto card = OpenCardImage((folder / "cards" / "card.json").string());
  // While the card is in use, the folder link and the image's name are pointed elsewhere.
  fs::remove(folder / "cards");
  fs::create_directory_symlink(folder / "elsewhere", folder / "cards");
  fs::rename(folder / "real" / "card.json", folder / "real" / "moved.json");
  fs::create_symlink(victim, folder / "real" / "card.json");
  Send(*card, kSelectGd);
  EXPECT_EQ(Send(*card, kWrongGdPin).sw, 0x63C2);

  EXPECT_EQ(ReadAll(victim), "another file");
  EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(folder / "real" / "card.json")) << "the name is replaced, not followed";
  EXPECT_EQ(CardImage::Load((folder / "real" / "card.json").string()).root->AllPins()[0]->triesLeft, 2);
}

TEST_F(CardImageTest, NewImagesReplaceNothingUnlessToldAndNeverAHeldOne) {
  const fs::path victim = folder / "victim";
  std::ofstream(victim) << "another file";
  fs::create_symlink(victim, path);
  const std::string dangling = (folder / "dangling.json").string();
  fs::create_symlink(folder / "nowhere", dangling);

  EXPECT_THROW(CreateCardImage(path, NewCardOptions{}), CardImageExists) << "a link to a file";
  EXPECT_THROW(CreateCardImage(dangling, NewCardOptions{}), CardImageExists) << "a dangling link";
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
  CreateCardImage(path, NewCardOptions{}, BuiltInCardKinds(), ExistingImage::Replace);
  EXPECT_EQ(ReadAll(victim), "another file");
  EXPECT_FALSE(fs::is_symlink(path)) << "the link itself was replaced";
  EXPECT_THROW(CreateCardImage(path, NewCardOptions{}), CardImageExists) << "an image";

  const std::string before = ReadAll(path);
  const auto holder = OpenCardImage(path);
  EXPECT_THROW(CreateCardImage(path, NewCardOptions{}, BuiltInCardKinds(), ExistingImage::Replace,
                               std::chrono::milliseconds(0)),
               CardImageInUse);
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(CardImageTest, ASaveKeepsTheOwnerGroupAndModeOfTheImage) {
  NewGdCard(path);
  ::chmod(path.c_str(), 0640);
  // As root, the image belongs to another user, as under sudo.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(GdVerify(path, kWrongGdPin), 0x63C2);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a new file";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(CardImageTest, RootRefusesAnImageInAFolderOthersCanChange) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the rule of privileged processes";
  struct Folder {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool refused;
  };
  for (const Folder& c : {Folder{"root's own", 0755, 0, false}, Folder{"writable by all", 0777, 0, true},
                          Folder{"writable by its group", 0775, 0, true}, Folder{"sticky", 01777, 0, false},
                          Folder{"another user's", 0755, 65534, true}}) {
    const fs::path sub = folder / c.name;
    fs::create_directory(sub);
    const std::string image = (sub / "card.json").string();
    NewGdCard(image);
    ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(sub.c_str(), c.owner, 0), 0);
    if (c.refused) {
      EXPECT_THROW(OpenCardImage(image), std::runtime_error) << c.name;
      EXPECT_THROW(CreateCardImage((sub / "new.json").string(), NewCardOptions{}), std::runtime_error)
          << c.name;
    } else {
      EXPECT_NO_THROW(OpenCardImage(image)) << c.name;
    }
  }
}

TEST_F(CardImageTest, AnImageWhoseLockCannotBeTakenIsRefusedNamingTheLock) {
  const fs::path lock = path + ".lock";
  struct Unusable {
    const char* name;
    std::function<void()> make;
  };
  for (const Unusable& unusable :
       {Unusable{"a dangling link", [&] { fs::create_symlink(folder / "nowhere", lock); }},
        Unusable{"a link to a file", [&] { fs::create_symlink(path, lock); }},
        Unusable{"a folder", [&] { fs::create_directory(lock); }}}) {
    NewGdCard(path);
    fs::remove(lock);
    unusable.make();
    try {
      OpenCardImage(path);
      ADD_FAILURE() << unusable.name << ": opened without its lock";
    } catch (const CardImageInUse& e) {
      ADD_FAILURE() << unusable.name << ": " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("card.json.lock"), std::string::npos)
          << unusable.name << ": " << e.what();
    }
    fs::remove_all(lock);
    fs::remove(path);
  }

  // Another user's lock file, which this user cannot open: as root, the user is played by nobody.
  if (::geteuid() == 0) {
    const fs::path theirs = folder / "nobody";
    fs::create_directory(theirs);
    const std::string image = (theirs / "card.json").string();
    NewGdCard(image);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            std::_Exit(2);
          try {
            OpenCardImage(image);
          } catch (const CardImageInUse&) {
            std::_Exit(3);
          } catch (const std::runtime_error& e) {
            std::cerr << e.what();
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(1), "card.json.lock");
  }

  NewGdCard(path);
  { const auto card = OpenCardImage(path); }
  struct stat info {};
  ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const fs::path missing = folder / "missing.json";
  EXPECT_THROW(OpenCardImage(missing.string()), std::runtime_error);
  EXPECT_FALSE(fs::exists(missing.string() + ".lock")) << "no lock for an image that does not exist";
}

TEST_F(CardImageTest, OpeningRemovesTemporariesOfKilledSavesAndNothingElse) {
  NewGdCard(path);
  const std::set<std::string> kept = {"card.json", "card.json.lock", "card.json.backup",
                                      "card.json.tmp-toolong", "other.json.tmp-Ab12Cd"};
  for (const char* name : {"card.json.tmp-Ab12Cd", "card.json.tmp-000000", "card.json.backup",
                           "card.json.tmp-toolong", "other.json.tmp-Ab12Cd"})
    std::ofstream(folder / name) << ReadAll(path);
  { const auto card = OpenCardImage(path); }
  EXPECT_EQ(Names(), kept);
}

TEST_F(CardImageTest, ASecondUserWaitsForTheImageAndLearnsWhoHoldsIt) {
  NewGdCard(path);
  auto holder = OpenCardImage(path);
  try {
    OpenCardImage(path, BuiltInCardKinds(), std::chrono::milliseconds(0));
    ADD_FAILURE() << "opened while held";
  } catch (const CardImageInUse& e) {
    EXPECT_EQ(e.Holder(), "CardImageTest (process " + std::to_string(::getpid()) + ")");
    EXPECT_NE(std::string(e.what()).find(e.Holder()), std::string::npos) << e.what();
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  EXPECT_NO_THROW(OpenCardImage(path, BuiltInCardKinds(), std::chrono::seconds(10)));
  release.join();
}

TEST_F(CardImageTest, UnblockGivesThePinItsTriesBackAndOptionallyANewValue) {
  NewGdCard(path);
  auto block = [&] {
    auto card = OpenCardImage(path);
    Send(*card, kSelectGd);
    for (int i = 0; i < 3; ++i)
      Send(*card, kWrongGdPin);
  };
  block();
  EXPECT_EQ(GdVerify(path, kGdPin4711), sw::kBlocked);
  EXPECT_THROW(UnblockCardImage(path, "12"), std::invalid_argument) << "too short for the kind";
  EXPECT_EQ(GdVerify(path, kGdPin4711), sw::kBlocked) << "a refused unblock changes nothing";

  EXPECT_EQ(UnblockCardImage(path, ""), std::vector<std::string>{"PIN"});
  EXPECT_EQ(GdVerify(path, kGdPin4711), sw::kOk);
  EXPECT_TRUE(UnblockCardImage(path, "").empty()) << "nothing blocked";

  block();
  EXPECT_EQ(UnblockCardImage(path, "13579"), std::vector<std::string>{"PIN"});
  EXPECT_EQ(GdVerify(path, "00200090083133353739202020"), sw::kOk);
  EXPECT_EQ(GdVerify(path, kGdPin4711), 0x63C2);
}

// A small file system of its own at `at`, for this process only (a tmpfs in a mount namespace).
bool MountSmallFileSystem(const fs::path& at) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
}

// A save that meets a full disk fails, through the terminal, as the disk being full and leaves the
// image as it was; run in a child process with a small file system (root only).
TEST_F(CardImageTest, AFullDiskFailsTheSaveAsDiskFullAndChangesNothing) {
  const fs::path small = folder / "small";
  fs::create_directories(small);
  const pid_t probe = ::fork();
  if (probe == 0)
    std::_Exit(MountSmallFileSystem(small) ? 0 : 1);
  int status = -1;
  ::waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "no mount namespace for a small file system (needs root)";
  EXPECT_EXIT(
      {
        if (!MountSmallFileSystem(small))
          std::_Exit(2);
        const std::string image = (small / "card.json").string();
        NewGdCard(image);
        const auto terminal = SimulatedTerminal::Create();
        terminal->InsertCardImage(image);
        terminal->OpenCT();
        terminal->RequestICC();
        auto execute = [&](const char* command) {
          Bstr response;
          LONG sw = -1;
          return terminal->ExecuteCommand(Bstr(siblings::FromUtf8(command)).Get(), response.Put(), &sw);
        };
        const std::string before = ReadAll(image);
        std::ofstream filler(small / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush())
          ;
        execute(kSelectGd);
        const HRESULT hr = execute(kWrongGdPin);
        const std::u16string description = ErrorDescription();
        const bool ok = hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) &&
                        description.find(u"the disk is full") != std::u16string::npos &&
                        ReadAll(image) == before;
        std::cerr << std::hex << hr;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "80070070");
}

} // namespace
} // namespace zev::sim::test
