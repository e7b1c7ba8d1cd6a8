#pragma once

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "RegistryNode.h"

namespace zev::compat {

// What tells one state of a file from another without reading it: another process that writes in
// place changes the times and perhaps the size, one that replaces the file brings a new inode.
struct FileVersion {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;

  explicit FileVersion(const struct stat& info);
  bool operator==(const FileVersion& other) const;
};

// The parsed hives of this process, one per file, so that a read parses a hive only when its file
// changed. The caller opens and checks the file first, on every read: the cache only answers for
// the file it was shown. Thread-safe; the trees handed out are never changed.
class HiveCache {
public:
  static HiveCache& Instance();

  // The tree of `path` when the file is still `version` and was so long enough after its last change
  // that a write since would have changed its times (times have a granularity; a file changed just
  // before it was seen could change again within the same tick).
  std::shared_ptr<const RegistryNode> Unchanged(const std::string& path, const FileVersion& version);
  // The tree of `path` when it was parsed from `text`; the file is then remembered as `version`,
  // seen at `seen` (taken before its status).
  std::shared_ptr<const RegistryNode> SameText(const std::string& path, const std::string& text,
                                               const FileVersion& version, const timespec& seen);
  // Remembers `tree`, parsed from or stored as `text`; without a version the next read compares text.
  void Keep(const std::string& path, std::string text, std::shared_ptr<const RegistryNode> tree,
            const std::optional<FileVersion>& version, const timespec& seen);
  void Forget(const std::string& path);

private:
  struct Entry {
    std::string text;
    std::shared_ptr<const RegistryNode> tree;
    std::optional<FileVersion> version;
    // The version was seen well after the file's last change.
    bool settled = false;
  };

  static bool Settled(const FileVersion& version, const timespec& seen);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

} // namespace zev::compat
