// Everything a virtual card keeps: ATR, file tree with PINs, private keys and the kind's
// properties, stored as a readable JSON file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/CardFile.h"
#include "sim/CardImageFile.h"
#include "sim/CardKey.h"
#include "sim/VirtualCard.h"

namespace zev::sim {

class CardImage {
public:
  // The kind's name (VirtualCardKind::name); given to a new image by CreateCardImage.
  std::string kind;
  Bytes atr;
  // Readable facts of the card's identification (serial number, issuer, dates); the bytes the
  // card answers with live in its files.
  nlohmann::json identification = nlohmann::json::object();
  // Per-kind settings, such as a version byte.
  nlohmann::json properties = nlohmann::json::object();
  std::unique_ptr<CardFile> root;
  std::vector<CardKey> keys;

  CardKey* Key(int id);

  nlohmann::json ToJson() const;
  // Throws std::runtime_error with a readable text when the JSON is not a card image of one of
  // the kinds.
  static CardImage FromJson(const nlohmann::json& json,
                            std::span<const VirtualCardKind> kinds = BuiltInCardKinds());

  // The image as it is stored: readable JSON.
  std::string ToText() const;
  // Throws std::runtime_error with a readable text when the text is not a card image of one of the
  // kinds; text nested deeper than any image is refused as the parser reaches that depth.
  static CardImage Parse(const std::string& text,
                         std::span<const VirtualCardKind> kinds = BuiltInCardKinds());

  // Throws std::runtime_error when the file is missing, too large or not a card image of one of
  // the kinds.
  static CardImage Load(const CardImageFile& file,
                        std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
  static CardImage Load(const std::string& path, std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
};

// Thrown when another program holds the card of an image; Holder() names it ("zevsec (process
// 1234)") where its lock file says so, and is empty otherwise.
class CardImageInUse : public std::runtime_error {
public:
  CardImageInUse(const std::string& what, std::string holder)
      : std::runtime_error(what), holder_(std::move(holder)) {}
  const std::string& Holder() const { return holder_; }

private:
  std::string holder_;
};

// Holds a card image for one user of it, as a reader holds its card: an exclusive lock on the file
// IMAGE.lock (mode 0600, never through a link) beside the image, kept while the object lives. The
// holder's program and process are written into the lock file, so that a refused run can name it.
// Stale temporaries of killed saves are removed once the lock is taken.
class CardImageLock {
public:
  // Waits up to `wait` for another holder to let go, then throws CardImageInUse; throws
  // std::runtime_error naming the lock file when it cannot be opened or locked (never runs
  // unlocked).
  CardImageLock(std::unique_ptr<CardImageFile> file, std::chrono::milliseconds wait);
  ~CardImageLock();
  CardImageLock(const CardImageLock&) = delete;
  CardImageLock& operator=(const CardImageLock&) = delete;

  const CardImageFile& File() const { return *file_; }

private:
  std::unique_ptr<CardImageFile> file_;
  std::intptr_t handle_ = -1;
};

} // namespace zev::sim
