#include "sim/CardFile.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sim/CardBytes.h"

namespace zev::sim {

namespace {

using nlohmann::json;

std::uint16_t ParseHex16(const std::string& text) {
  Bytes bytes = FromHex(text);
  if (bytes.size() != 2)
    throw std::invalid_argument("file identifier '" + text + "' is not 4 hex digits");
  // The first byte is the high one: "3F00" gives 0x3F << 8 | 0x00.
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::uint8_t ParseHex8(const std::string& text) {
  Bytes bytes = FromHex(text);
  if (bytes.size() != 1)
    throw std::invalid_argument("'" + text + "' is not 2 hex digits");
  return bytes[0];
}

const char* StructureName(FileStructure structure) {
  switch (structure) {
  case FileStructure::Dedicated:
    return "dedicated";
  case FileStructure::Transparent:
    return "transparent";
  case FileStructure::LinearFixed:
    return "linear fixed";
  case FileStructure::LinearVariable:
    return "linear variable";
  }
  return "";
}

FileStructure ParseStructure(const std::string& text) {
  // Comparing with StructureName keeps the spelling in one place for saving and loading. A new
  // structure needs an entry in this list as well as a name there, or saved files that use it
  // cannot be loaded.
  for (FileStructure s : {FileStructure::Dedicated, FileStructure::Transparent, FileStructure::LinearFixed,
                          FileStructure::LinearVariable})
    if (text == StructureName(s))
      return s;
  throw std::invalid_argument("unknown file structure '" + text + "'");
}

// The list under `name`, read in place (a copy per level would make deep trees quadratic); an
// absent list is empty.
const json& ListOf(const json& node, const char* name) {
  // Static because a reference to it is returned and has to outlive the call.
  static const json kEmpty = json::array();
  const auto list = node.find(name);
  if (list == node.end())
    return kEmpty;
  if (!list->is_array())
    throw std::invalid_argument(std::string("'") + name + "' is not a list");
  return *list;
}

} // namespace

std::unique_ptr<CardFile> CardFile::Dedicated(std::uint16_t fid, std::string name, Bytes aid) {
  auto file = std::make_unique<CardFile>();
  file->fid = fid;
  file->name = std::move(name);
  file->structure = FileStructure::Dedicated;
  file->aid = std::move(aid);
  return file;
}

std::unique_ptr<CardFile> CardFile::Transparent(std::uint16_t fid, std::optional<std::uint8_t> sfi,
                                                std::string name, Bytes data, AccessRule read,
                                                AccessRule update) {
  auto file = std::make_unique<CardFile>();
  file->fid = fid;
  file->sfi = sfi;
  file->name = std::move(name);
  file->structure = FileStructure::Transparent;
  file->data = std::move(data);
  file->read = read;
  file->update = update;
  return file;
}

// The lengths are taken as given; the limits on records are checked in FromJson. A file built here
// beyond those limits can be saved but not loaded again.
std::unique_ptr<CardFile> CardFile::Records(std::uint16_t fid, std::optional<std::uint8_t> sfi,
                                            std::string name, FileStructure structure,
                                            std::size_t recordLength, std::vector<Bytes> records,
                                            AccessRule read, AccessRule update) {
  auto file = std::make_unique<CardFile>();
  file->fid = fid;
  file->sfi = sfi;
  file->name = std::move(name);
  file->structure = structure;
  file->recordLength = recordLength;
  file->records = std::move(records);
  file->read = read;
  file->update = update;
  return file;
}

CardFile& CardFile::Add(std::unique_ptr<CardFile> child) {
  // The link is set before ownership moves into the list. The returned reference survives later
  // additions, because a growing list moves the pointers and not the files.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

CardPin& CardFile::AddPin(CardPin pin) {
  pins_.push_back(std::move(pin));
  return pins_.back();
}

CardFile& CardFile::Dedicated() {
  // Goes up one level at most. A file without a parent returns itself, whatever its structure.
  return IsDedicated() || !parent_ ? *this : *parent_;
}

// Looks at direct children only, and the first one wins if an identifier occurs twice.
CardFile* CardFile::Child(std::uint16_t childFid) const {
  for (const auto& child : children_)
    if (child->fid == childFid)
      return child.get();
  return nullptr;
}

CardFile* CardFile::ChildBySfi(std::uint8_t childSfi) const {
  // A child without a short identifier never matches, because an empty optional differs from every
  // number.
  for (const auto& child : children_)
    if (!child->IsDedicated() && child->sfi == childSfi)
      return child.get();
  return nullptr;
}

CardFile* CardFile::FindByAid(const Bytes& wanted) {
  // The whole AID must match, so a shortened one finds nothing. Files without an AID are passed
  // over, and an empty search value therefore finds none. This file is tested before its subtrees,
  // which are searched in order.
  if (IsDedicated() && !aid.empty() && aid == wanted)
    return this;
  for (const auto& child : children_)
    if (CardFile* found = child->FindByAid(wanted))
      return found;
  return nullptr;
}

// The path starts below this file: {0x1000, 0x2000} means child 1000 and then its child 2000. An
// empty path returns this file, and the first missing step ends the search with null.
CardFile* CardFile::FindByPath(const std::vector<std::uint16_t>& fids) {
  CardFile* file = this;
  for (std::uint16_t id : fids)
    if (!(file = file->Child(id)))
      return nullptr;
  return file;
}

CardPin* CardFile::Pin(std::uint8_t number) {
  // Only the low five bits of the number count, so the reference 0x90 looks for PIN number 0x10,
  // and 0x81 looks for number 1.
  for (CardPin& pin : pins_)
    if (pin.Number() == (number & 0x1F))
      return &pin;
  return nullptr;
}

std::vector<CardPin*> CardFile::AllPins() {
  std::vector<CardPin*> all;
  for (CardPin& pin : pins_)
    all.push_back(&pin);
  for (const auto& child : children_) {
    const std::vector<CardPin*> below = child->AllPins();
    all.insert(all.end(), below.begin(), below.end());
  }
  return all;
}

nlohmann::json CardFile::ToJson() const {
  json node;
  node["fid"] = ToHex16(fid);
  // Left out when unset, so that loading can tell a missing short identifier from the value 0.
  if (sfi)
    node["sfi"] = ToHex({*sfi});
  node["name"] = name;
  node["structure"] = StructureName(structure);
  // Dedicated files end here with their PINs and children; access rules and contents are written
  // for the other structures only.
  if (IsDedicated()) {
    if (!aid.empty())
      node["aid"] = ToHex(aid);
    json pins = json::array();
    for (const CardPin& pin : pins_)
      pins.push_back({{"reference", ToHex({pin.reference})},
                      {"name", pin.name},
                      {"value", ToHex(pin.value)},
                      {"triesLeft", pin.triesLeft},
                      {"transport", pin.transport}});
    node["pins"] = std::move(pins);
    json children = json::array();
    for (const auto& child : children_)
      children.push_back(child->ToJson());
    node["children"] = std::move(children);
    return node;
  }
  node["read"] = read.ToText();
  node["update"] = update.ToText();
  if (structure == FileStructure::Transparent) {
    node["data"] = ToHex(data);
  } else {
    node["recordLength"] = recordLength;
    json list = json::array();
    for (const Bytes& record : records)
      list.push_back(ToHex(record));
    node["records"] = list;
  }
  return node;
}

std::unique_ptr<CardFile> CardFile::FromJson(const nlohmann::json& node) {
  // The root counts as level 1, so a tree may have exactly kMaxDepth levels.
  return FromJson(node, 1);
}

std::unique_ptr<CardFile> CardFile::FromJson(const nlohmann::json& node, std::size_t depth) {
  // Checked before anything is built, which bounds the recursion for deeply nested input.
  if (depth > kMaxDepth)
    throw std::invalid_argument("file tree deeper than " + std::to_string(kMaxDepth) + " levels");
  auto file = std::make_unique<CardFile>();
  // Required keys are read with at(), which throws a JSON exception if they are missing; name
  // falls back to an empty text.
  file->fid = ParseHex16(node.at("fid").get<std::string>());
  if (node.contains("sfi"))
    file->sfi = ParseHex8(node.at("sfi").get<std::string>());
  file->name = node.value("name", "");
  file->structure = ParseStructure(node.at("structure").get<std::string>());
  if (file->IsDedicated()) {
    if (node.contains("aid"))
      file->aid = FromHex(node.at("aid").get<std::string>());
    for (const json& entry : ListOf(node, "pins")) {
      CardPin pin;
      pin.reference = ParseHex8(entry.at("reference").get<std::string>());
      pin.name = entry.value("name", "");
      pin.value = FromHex(entry.at("value").get<std::string>());
      pin.triesLeft = entry.at("triesLeft").get<int>();
      // Zero and kMaxTries themselves are both accepted.
      if (pin.triesLeft < 0 || pin.triesLeft > CardPin::kMaxTries)
        throw std::invalid_argument("PIN retry counter out of range");
      pin.transport = entry.value("transport", false);
      file->AddPin(std::move(pin));
    }
    // Each child is complete, with its own subtree, before Add links it to this file. An exception
    // further down releases everything built so far through the unique_ptrs.
    for (const json& child : ListOf(node, "children"))
      file->Add(FromJson(child, depth + 1));
    return file;
  }
  file->read = AccessRule::FromText(node.at("read").get<std::string>());
  file->update = AccessRule::FromText(node.at("update").get<std::string>());
  if (file->structure == FileStructure::Transparent) {
    file->data = FromHex(node.at("data").get<std::string>());
    // 32767 bytes are still accepted, and 32768 are refused.
    if (file->data.size() > 0x7FFF)
      throw std::invalid_argument("transparent file larger than 32767 bytes");
    return file;
  }
  file->recordLength = node.at("recordLength").get<std::size_t>();
  // A negative number in the JSON becomes a huge std::size_t and is caught by the upper limit.
  if (file->recordLength == 0 || file->recordLength > 255)
    throw std::invalid_argument("record length outside 1..255");
  for (const json& record : node.at("records")) {
    Bytes bytes = FromHex(record.get<std::string>());
    // With a record length of 10, a record of 8 bytes is refused in a linear fixed file but
    // accepted in a linear variable one. Empty records fit neither.
    bool fits = file->structure == FileStructure::LinearFixed
                    ? bytes.size() == file->recordLength
                    : !bytes.empty() && bytes.size() <= file->recordLength;
    if (!fits)
      throw std::invalid_argument("record of " + std::to_string(bytes.size()) + " bytes in file " +
                                  ToHex16(file->fid));
    file->records.push_back(std::move(bytes));
  }
  // Counted once all are read; 254 records pass, and so does an empty list.
  if (file->records.size() > 254)
    throw std::invalid_argument("more than 254 records");
  return file;
}

} // namespace zev::sim
