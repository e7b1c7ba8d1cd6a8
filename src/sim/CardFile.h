// A node of the card's file tree: a dedicated file with its children and PINs, or an elementary
// file, transparent or made of records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/AccessRule.h"
#include "sim/CardPin.h"
#include "sim/VirtualCard.h"

namespace zev::sim {

enum class FileStructure { Dedicated, Transparent, LinearFixed, LinearVariable };

class CardFile {
public:
  static constexpr std::uint16_t kMasterFile = 0x3F00;
  // Levels of a file tree, the master file being the first; real cards stay far below.
  static constexpr std::size_t kMaxDepth = 16;

  static std::unique_ptr<CardFile> Dedicated(std::uint16_t fid, std::string name, Bytes aid = {});
  static std::unique_ptr<CardFile> Transparent(std::uint16_t fid, std::optional<std::uint8_t> sfi,
                                               std::string name, Bytes data, AccessRule read,
                                               AccessRule update);
  // Fixed records all have recordLength bytes; variable records 1 to recordLength bytes.
  static std::unique_ptr<CardFile> Records(std::uint16_t fid, std::optional<std::uint8_t> sfi,
                                           std::string name, FileStructure structure,
                                           std::size_t recordLength, std::vector<Bytes> records,
                                           AccessRule read, AccessRule update);

  CardFile& Add(std::unique_ptr<CardFile> child);
  CardPin& AddPin(CardPin pin);

  bool IsDedicated() const { return structure == FileStructure::Dedicated; }
  bool HasRecords() const {
    return structure == FileStructure::LinearFixed || structure == FileStructure::LinearVariable;
  }
  CardFile* Parent() const { return parent_; }
  // The DF that holds this file (the file itself for a DF).
  CardFile& Dedicated();
  const std::vector<std::unique_ptr<CardFile>>& Children() const { return children_; }
  CardFile* Child(std::uint16_t childFid) const;
  CardFile* ChildBySfi(std::uint8_t childSfi) const;
  // Searches this DF and every DF below it.
  CardFile* FindByAid(const Bytes& wanted);
  CardFile* FindByPath(const std::vector<std::uint16_t>& fids);
  CardPin* Pin(std::uint8_t number);
  std::vector<CardPin>& Pins() { return pins_; }
  // The PINs of this DF and of every DF below it.
  std::vector<CardPin*> AllPins();
  const std::vector<CardPin>& Pins() const { return pins_; }

  nlohmann::json ToJson() const;
  // Throws std::invalid_argument (or a JSON exception) for a node that is not a file or a tree
  // deeper than kMaxDepth.
  static std::unique_ptr<CardFile> FromJson(const nlohmann::json& node);

  std::uint16_t fid = 0;
  std::optional<std::uint8_t> sfi;
  std::string name;
  FileStructure structure = FileStructure::Transparent;
  Bytes aid;
  AccessRule read;
  AccessRule update;
  Bytes data;
  std::size_t recordLength = 0;
  std::vector<Bytes> records;

private:
  static std::unique_ptr<CardFile> FromJson(const nlohmann::json& node, std::size_t depth);

  CardFile* parent_ = nullptr;
  std::vector<std::unique_ptr<CardFile>> children_;
  std::vector<CardPin> pins_;
};

} // namespace zev::sim
