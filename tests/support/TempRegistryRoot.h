// A temporary registry for one test: creates an empty folder, points ZEV_COMPAT_ROOT at it (so both
// hives live below it) and removes the folder and restores the variable when it goes out of scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zev::test {

class TempRegistryRoot {
public:
  TempRegistryRoot();
  ~TempRegistryRoot();
  TempRegistryRoot(const TempRegistryRoot&) = delete;
  TempRegistryRoot& operator=(const TempRegistryRoot&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The hive files below the root, for tests that inspect or damage them.
  std::filesystem::path UserHive() const { return path_ / "user.json"; }
  std::filesystem::path MachineHive() const { return path_ / "machine.json"; }
  // The GD issuer write-protection code's own file beside the machine hive.
  std::filesystem::path IssuerCodeFile() const { return path_ / "gd-issuer-code"; }
  // Writes `text` (and a line end) there as its owner, mode 0640, the way an administrator keeps it.
  void WriteIssuerCode(const std::string& text) const;

private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

} // namespace zev::test
