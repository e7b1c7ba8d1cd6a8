// A card image's place on disk, found once: links in the path are resolved and the folder is opened
// when the object is made; every later read, lock and save goes through that folder, so a link
// planted or swapped in afterwards is never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zev::sim {

// Thrown when a card image cannot be read or written; diskFull when the file system had no room.
class CardImageError : public std::runtime_error {
public:
  explicit CardImageError(const std::string& what, bool diskFull = false)
      : std::runtime_error(what), diskFull_(diskFull) {}
  bool DiskFull() const { return diskFull_; }

private:
  bool diskFull_;
};

// Thrown by Create when a file (or link) of the image's name exists.
class CardImageExists : public CardImageError {
public:
  using CardImageError::CardImageError;
};

class CardImageFile {
public:
  // Images are a few KB; anything far larger is refused before it is parsed.
  static constexpr std::size_t kMaxSize = 4 * 1024 * 1024;

  // Whether a link at the path itself is followed (an image being opened) or is the entry the
  // image takes (a new image, which never writes through a link).
  enum class FinalLink { Follow, Replace };

  // Resolves the links of path now. Throws CardImageError when its folder cannot be opened, and in
  // a privileged process when someone other than root can change that folder or one above it
  // (sticky folders such as /tmp pass: nobody may replace another's entries there).
  explicit CardImageFile(const std::string& path, FinalLink finalLink = FinalLink::Follow);
  ~CardImageFile();
  CardImageFile(const CardImageFile&) = delete;
  CardImageFile& operator=(const CardImageFile&) = delete;

  // As the caller named it, for messages.
  const std::string& Path() const { return path_; }
  // The folder found at opening and the name of the image in it.
  std::intptr_t Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  const std::string& FolderPath() const { return folderPath_; }

  // Whether an entry of the image's name is there (a link counts: Create would not replace it).
  bool Exists() const;
  // The file's text. Throws CardImageError when it is missing, a link, not a regular file or
  // larger than kMaxSize.
  std::string Read() const;
  // Writes text as the image in one step: a reader sees the old file or the new one, and a killed
  // run leaves no copy under another name that outlives the next opening. The new file keeps the
  // owner, group and mode of the one it replaces (0600 for a new one). Throws CardImageError (the
  // old file is then untouched), also for a file without write permission for its owner.
  void Replace(const std::string& text) const;
  // As Replace where no entry of the image's name exists; CardImageExists otherwise.
  void Create(const std::string& text) const;
  // Removes what killed saves of this image left behind; called by the holder of its lock, so that
  // no save is under way.
  void RemoveStaleTemporaries() const;

private:
  void Write(const std::string& text, bool replace) const;

  std::string path_;
  std::string folderPath_;
  std::string name_;
  std::intptr_t folder_ = -1;
};

} // namespace zev::sim
