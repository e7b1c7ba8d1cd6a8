// Everything a virtual card keeps: ATR, file tree with PINs, private keys and the kind's
// properties, stored as a readable JSON file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/CardFile.h"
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

  // Throws std::runtime_error when the file is missing or not a card image of one of the kinds.
  static CardImage Load(const std::string& path, std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
  // Writes a temporary file beside the file path names (the target of a symbolic link), with that
  // file's mode (0600 for a new one), syncs it and renames it over the file. Throws
  // std::runtime_error when that fails or the file has no write permission for its owner; the old
  // file is then untouched.
  void Save(const std::string& path) const;
};

// Thrown when another program holds the card of an image.
class CardImageInUse : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Holds a card image for one user of it, as a reader holds its card: an exclusive lock on the file
// IMAGE.lock beside the image (the target of a symbolic link), kept while the object lives. In a
// folder where no lock file can be made nothing can be saved either, so the image is then used
// without a lock.
class CardImageLock {
public:
  // Throws CardImageInUse when another holder has the image.
  explicit CardImageLock(const std::string& path);
  ~CardImageLock();
  CardImageLock(const CardImageLock&) = delete;
  CardImageLock& operator=(const CardImageLock&) = delete;

private:
  std::intptr_t handle_ = -1;
};

} // namespace zev::sim
