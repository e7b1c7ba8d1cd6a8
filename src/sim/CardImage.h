// Everything a virtual card keeps: ATR, file tree with PINs, private keys and the kind's
// properties, stored as a readable JSON file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/CardFile.h"
#include "sim/CardKey.h"

namespace zev::sim {

class CardImage {
public:
  CardKind kind = CardKind::Orlanet;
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
  // Throws std::runtime_error with a readable text when the JSON is not a card image.
  static CardImage FromJson(const nlohmann::json& json);

  // Throws std::runtime_error when the file is missing or not a card image.
  static CardImage Load(const std::string& path);
  // Writes a temporary file (mode 0600) beside path, syncs it and renames it over path.
  // Throws std::runtime_error when that fails; the old file is then untouched.
  void Save(const std::string& path) const;
};

} // namespace zev::sim
