/*
 * Turns the text of a hive file into a tree of RegistryNode and back. ParseHive goes over the text
 * twice: ShapeCheck streams through it without building anything, then a full parse gives the
 * document that ParseKey walks recursively, with ParseValue for the values. Damage found on that
 * walk is thrown and becomes a status code in ParseHive. FormatHive goes the other way through
 * FormatKey, using the same member names, so reader and writer must change together.
 */
#include "HiveFormat.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>
#include <zev/Hex.h>

#include "Unicode.h"

namespace zev::compat {

namespace {

using nlohmann::json;

constexpr const char* kKeys = "keys";
constexpr const char* kValues = "values";
constexpr const char* kType = "type";
constexpr const char* kData = "data";

// Carries no detail: ParseHive catches it and answers ERROR_REGISTRY_CORRUPT.
struct Corrupt {};

// A hive nests two objects per key level ("keys", then the key) and two below its deepest key
// ("values", then the value).
constexpr std::size_t kMaxNesting = 2 * kMaxKeyDepth + 3;

// Walks the text without building anything and stops at the first array or at a nesting deeper
// than any hive: text such as a long run of '[' is refused at once instead of growing a tree of
// many times its size.
class ShapeCheck : public nlohmann::json_sax<json> {
public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // With 512 key levels the limit is 2 * 512 + 3 = 1027: one object for the root, 1024 for the
  // keys, then "values" and the value. Returning false ends the parse.
  bool start_object(std::size_t) override { return ++depth_ <= kMaxNesting; }
  bool key(string_t&) override { return true; }
  // Counting down again makes the limit apply to nesting, not to the number of objects side by
  // side.
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // The parse returns false for bad syntax and for a refused shape alike; this flag lets Result
    // tell them apart.
    malformed_ = true;
    return false;
  }

  // ERROR_BADDB for text that is not JSON, ERROR_REGISTRY_CORRUPT for a shape no hive has.
  LONG Result(bool completed) const {
    if (malformed_)
      return ERROR_BADDB;
    return completed ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
  }

private:
  std::size_t depth_ = 0;
  bool malformed_ = false;
};

// Only the members a hive has: anything else is not a hive, even when it is JSON.
void OnlyMembers(const json& item, std::initializer_list<const char*> names) {
  for (const auto& [name, member] : item.items())
    if (std::none_of(names.begin(), names.end(), [&](const char* known) { return name == known; }))
      throw Corrupt{};
}

std::string ToHex(const std::vector<BYTE>& bytes) {
  std::string text;
  hex::Encode(bytes, std::back_inserter(text));
  return text;
}

std::vector<BYTE> FromHex(const std::string& text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() / 2);
  if (!hex::Decode(text, std::back_inserter(bytes)))
    throw Corrupt{};
  return bytes;
}

RegistryValue ParseValue(const std::string& name, const json& item) {
  // The order matters: on a const json, operator[] may only be used for a member that exists, so
  // contains comes first.
  if (!item.is_object() || !item.contains(kType) || !item.contains(kData) || !item[kType].is_string())
    throw Corrupt{};
  OnlyMembers(item, {kType, kData});
  RegistryValue value;
  value.name = Utf8ToUtf16(name);
  const std::string type = item[kType].get<std::string>();
  const json& data = item[kData];
  // The type's name and the JSON kind of the data must agree; a REG_SZ with a number falls through
  // to Corrupt. For REG_DWORD, -1, 1.5 and 4294967296 are refused as well.
  if (type == "REG_SZ" && data.is_string()) {
    value.type = REG_SZ;
    value.text = Utf8ToUtf16(data.get<std::string>());
  } else if (type == "REG_DWORD" && data.is_number_unsigned() && data.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    value.type = REG_DWORD;
    const auto number = static_cast<DWORD>(data.get<std::uint64_t>());
    value.bytes.resize(sizeof number);
    // Copied in the machine's own byte order, as FormatKey reads it back.
    std::memcpy(value.bytes.data(), &number, sizeof number);
  } else if (type == "REG_BINARY" && data.is_string()) {
    value.type = REG_BINARY;
    value.bytes = FromHex(data.get<std::string>());
  } else {
    throw Corrupt{};
  }
  return value;
}

// `depth` is the key's level below the hive's root; deeper files than Windows allows are damaged.
void ParseKey(const json& item, RegistryNode& node, std::size_t depth) {
  if (!item.is_object())
    throw Corrupt{};
  // Both members may be absent: {} is a valid key without subkeys or values.
  OnlyMembers(item, {kKeys, kValues});
  if (item.contains(kKeys)) {
    if (!item[kKeys].is_object())
      throw Corrupt{};
    // The root has depth 0, so a key at depth 512 may exist and hold values but have no subkeys.
    if (!item[kKeys].empty() && depth >= kMaxKeyDepth)
      throw Corrupt{};
    for (const auto& [name, child] : item[kKeys].items()) {
      const std::u16string wide = Utf8ToUtf16(name);
      // SplitPath in Registry.cpp never yields an empty part or one with a backslash, so no caller
      // could reach such a key.
      if (wide.empty() || wide.size() > kMaxKeyNameLength || wide.find(u'\\') != std::u16string::npos)
        throw Corrupt{};
      // A new slot is null. One already filled means two names that differ only in case, such as
      // "Run" and "RUN", which one key cannot hold.
      auto& slot = node.keys[FoldCase(wide)];
      if (slot)
        throw Corrupt{};
      slot = std::make_unique<RegistryNode>();
      slot->name = wide;
      ParseKey(child, *slot, depth + 1);
    }
  }
  if (item.contains(kValues)) {
    if (!item[kValues].is_object())
      throw Corrupt{};
    for (const auto& [name, value] : item[kValues].items()) {
      RegistryValue parsed = ParseValue(name, value);
      // std::move is only a cast here, so FoldCase still sees the name before emplace takes the
      // value over.
      if (!node.values.emplace(FoldCase(parsed.name), std::move(parsed)).second)
        throw Corrupt{};
    }
  }
}

// Writes the spelling kept in each node, not the folded map index. Empty groups are left out, so
// an empty key becomes {}.
json FormatKey(const RegistryNode& node) {
  json item = json::object();
  if (!node.keys.empty()) {
    json& keys = item[kKeys] = json::object();
    for (const auto& [folded, child] : node.keys)
      keys[Utf16ToUtf8(child->name)] = FormatKey(*child);
  }
  if (!node.values.empty()) {
    json& values = item[kValues] = json::object();
    for (const auto& [folded, value] : node.values) {
      json& entry = values[Utf16ToUtf8(value.name)];
      if (value.type == REG_SZ) {
        entry = {{kType, "REG_SZ"}, {kData, Utf16ToUtf8(value.text)}};
      } else if (value.type == REG_DWORD) {
        DWORD number = 0;
        // Bounded by both sizes: a shorter value leaves the remaining bytes of number at zero.
        std::memcpy(&number, value.bytes.data(), std::min(value.bytes.size(), sizeof number));
        entry = {{kType, "REG_DWORD"}, {kData, number}};
      } else {
        entry = {{kType, "REG_BINARY"}, {kData, ToHex(value.bytes)}};
      }
    }
  }
  return item;
}

} // namespace

// Fills `root` in place, so it should come in empty: keys already there would count as duplicates.
// After an error it may hold part of the hive and must not be used.
LONG ParseHive(const std::string& text, RegistryNode& root) {
  if (text.size() > kMaxHiveSize)
    return ERROR_FILE_TOO_LARGE;
  ShapeCheck shape;
  // Runs before json::parse, so a text with a hopeless shape never gets its tree built.
  const LONG status = shape.Result(json::sax_parse(text, &shape));
  if (status != ERROR_SUCCESS)
    return status;
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded())
    return ERROR_BADDB;
  try {
    ParseKey(document, root, 0);
    return ERROR_SUCCESS;
  } catch (const Corrupt&) {
    return ERROR_REGISTRY_CORRUPT;
  } catch (const json::exception&) {
    return ERROR_REGISTRY_CORRUPT;
  }
}

std::string FormatHive(const RegistryNode& root) {
  // json keeps object members sorted by name, so equal trees give equal text.
  return FormatKey(root).dump(2) + "\n";
}

} // namespace zev::compat
