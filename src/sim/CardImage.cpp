#include "sim/CardImage.h"

#include <stdexcept>

#include "sim/CardBytes.h"

namespace zev::sim {

namespace {

using nlohmann::json;

constexpr const char* kFormat = "zevsim card image";
constexpr int kVersion = 1;

// These words are stored in saved images and ParseUsage compares against them, so changing one
// makes existing images unreadable.
const char* UsageName(KeyUsage usage) {
  switch (usage) {
  case KeyUsage::Sign:
    return "sign";
  case KeyUsage::Decipher:
    return "decipher";
  case KeyUsage::Authenticate:
    return "authenticate";
  }
  return "";
}

// A new usage needs an entry in this list as well as in UsageName, or an image saved with it is
// refused on loading.
KeyUsage ParseUsage(const std::string& text) {
  for (KeyUsage usage : {KeyUsage::Sign, KeyUsage::Decipher, KeyUsage::Authenticate})
    if (text == UsageName(usage))
      return usage;
  throw std::invalid_argument("unknown key usage '" + text + "'");
}

// Whether the value holds lists or objects nested more than `levels` deep.
bool NestedDeeperThan(const json& value, int levels) {
  if (!value.is_structured())
    return false;
  // A list or object met at level 0 is one too deep, even an empty one. With 4 levels, [[[[1]]]]
  // passes and [[[[[]]]]] does not.
  if (levels == 0)
    return true;
  for (const json& item : value)
    if (NestedDeeperThan(item, levels - 1))
      return true;
  return false;
}

} // namespace

// The pointer goes into the vector, so adding or removing keys can invalidate it.
CardKey* CardImage::Key(int id) {
  for (CardKey& key : keys)
    if (key.id == id)
      return &key;
  return nullptr;
}

json CardImage::ToJson() const {
  json keyList = json::array();
  for (const CardKey& key : keys) {
    json usages = json::array();
    for (KeyUsage usage : key.usages)
      usages.push_back(UsageName(usage));
    // FromJson does not read "bits"; the key's size comes from the PEM text.
    keyList.push_back({{"id", key.id},
                       {"name", key.name},
                       {"usage", usages},
                       {"bits", key.key.Bits()},
                       {"privateKey", key.key.ToPem()}});
  }
  return {{"format", kFormat},
          {"version", kVersion},
          {"kind", kind},
          {"atr", ToHex(atr)},
          {"identification", identification},
          {"properties", properties},
          {"files", root->ToJson()},
          {"keys", keyList}};
}

CardImage CardImage::FromJson(const json& document, std::span<const VirtualCardKind> kinds) {
  // The std::runtime_error thrown by the checks below passes both handlers unchanged, as neither
  // caught type is a base of it.
  try {
    if (!document.is_object() || document.value("format", "") != kFormat)
      throw std::runtime_error("not a card image");
    if (document.at("version").get<int>() != kVersion)
      throw std::runtime_error("unsupported card image version");
    CardImage image;
    const VirtualCardKind* kind = FindCardKind(document.at("kind").get<std::string>(), kinds);
    if (!kind)
      throw std::runtime_error("unknown card kind");
    image.kind = kind->name;
    image.atr = FromHex(document.at("atr").get<std::string>());
    if (image.atr.size() < 2 || image.atr.size() > 33)
      throw std::runtime_error("ATR of wrong length");
    // Judged before they are copied: copying recurses as deep as the value is nested.
    for (const char* name : {"identification", "properties"}) {
      // Both members may be absent; an empty object then takes their place.
      const auto member = document.find(name);
      if (member != document.end() && NestedDeeperThan(*member, 4))
        throw std::runtime_error("identification or properties nested too deep");
    }
    image.identification = document.value("identification", json::object());
    image.properties = document.value("properties", json::object());
    image.root = CardFile::FromJson(document.at("files"));
    if (!image.root->IsDedicated() || image.root->fid != CardFile::kMasterFile)
      throw std::runtime_error("the file tree does not start with the master file 3F00");
    for (const json& entry : document.at("keys")) {
      CardKey key{entry.at("id").get<int>(),
                  entry.value("name", ""),
                  {},
                  RsaKey::FromPem(entry.at("privateKey").get<std::string>())};
      for (const json& usage : entry.at("usage"))
        key.usages.push_back(ParseUsage(usage.get<std::string>()));
      image.keys.push_back(std::move(key));
    }
    return image;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("malformed card image: ") + e.what());
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("malformed card image: ") + e.what());
  }
}

std::string CardImage::ToText() const {
  return ToJson().dump(2) + "\n";
}

CardImage CardImage::Parse(const std::string& text, std::span<const VirtualCardKind> kinds) {
  struct TooDeep {};
  // The master file's tree, each level an object and its list of children, below the document.
  constexpr int kMaxNesting = 2 * static_cast<int>(CardFile::kMaxDepth) + 8;
  json document;
  try {
    document = json::parse(
        text,
        [](int depth, json::parse_event_t event, json&) {
          if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
              depth > kMaxNesting)
            throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    throw std::runtime_error("not a card image: nested too deep");
  }
  if (document.is_discarded())
    throw std::runtime_error("not a JSON card image");
  return FromJson(document, kinds);
}

CardImage CardImage::Load(const CardImageFile& file, std::span<const VirtualCardKind> kinds) {
  const std::string text = file.Read();
  try {
    return Parse(text, kinds);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(file.Path() + ": " + e.what());
  }
}

CardImage CardImage::Load(const std::string& path, std::span<const VirtualCardKind> kinds) {
  return Load(CardImageFile(path), kinds);
}

} // namespace zev::sim
