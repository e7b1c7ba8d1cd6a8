#include "HiveCache.h"

namespace zev::compat {

namespace {

// Longer than the coarsest timestamps of a file system a settings folder may sit on (FAT: 2 s).
constexpr time_t kTimestampGranularitySeconds = 2;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

FileVersion::FileVersion(const struct stat& info)
    : device(info.st_dev), inode(info.st_ino), size(info.st_size), modified(info.st_mtim),
      changed(info.st_ctim) {}

bool FileVersion::operator==(const FileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

HiveCache& HiveCache::Instance() {
  // Never destroyed: a thread may still read the registry while the process exits.
  static HiveCache* const cache = new HiveCache;
  return *cache;
}

// The change time, unlike the modification time, cannot be set back by the writer (cp -p, touch).
bool HiveCache::Settled(const FileVersion& version, const timespec& seen) {
  const timespec& changed = version.changed;
  if (seen.tv_sec - changed.tv_sec != kTimestampGranularitySeconds) {
    return seen.tv_sec - changed.tv_sec > kTimestampGranularitySeconds;
  }
  return seen.tv_nsec > changed.tv_nsec;
}

std::shared_ptr<const RegistryNode> HiveCache::Unchanged(const std::string& path,
                                                         const FileVersion& version) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end() || !found->second.settled || found->second.version != version)
    return nullptr;
  return found->second.tree;
}

std::shared_ptr<const RegistryNode> HiveCache::SameText(const std::string& path, const std::string& text,
                                                        const FileVersion& version, const timespec& seen) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end() || found->second.text != text)
    return nullptr;
  found->second.version = version;
  found->second.settled = Settled(version, seen);
  return found->second.tree;
}

void HiveCache::Keep(const std::string& path, std::string text, std::shared_ptr<const RegistryNode> tree,
                     const std::optional<FileVersion>& version, const timespec& seen) {
  Entry entry{std::move(text), std::move(tree), version, version && Settled(*version, seen)};
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_.insert_or_assign(path, std::move(entry));
}

void HiveCache::Forget(const std::string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(path);
}

} // namespace zev::compat
