#include "sim/VirtualCard.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "sim/CardBytes.h"
#include "sim/CardImage.h"
#include "sim/GDCard.h"
#include "sim/OrlanetCard.h"
#include "sim/ZKACard.h"

namespace zev::sim {

namespace {

std::unique_ptr<IsoCard> CardFor(CardImage image, const std::string& path) {
  switch (image.kind) {
  case CardKind::Orlanet:
    return std::make_unique<OrlanetCard>(std::move(image), path);
  case CardKind::GD:
    return std::make_unique<GDCard>(std::move(image), path);
  case CardKind::ZKA:
    break;
  }
  return std::make_unique<ZKACard>(std::move(image), path);
}

std::string Spaced(const Bytes& bytes) {
  std::string hex = ToHex(bytes), text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i)
      text += ' ';
    text += hex.substr(i, 2);
  }
  return text;
}

std::string Abbreviated(const Bytes& bytes) {
  constexpr std::size_t kShown = 16;
  if (bytes.size() <= kShown)
    return ToHex(bytes);
  return ToHex(Bytes(bytes.begin(), bytes.begin() + kShown)) + "...";
}

void DescribeFile(std::ostringstream& out, const CardFile& file, int depth) {
  std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  char fid[8];
  std::snprintf(fid, sizeof fid, "%04X", file.fid);
  out << indent << fid;
  if (file.sfi)
    out << " (SFI " << ToHex({*file.sfi}) << ")";
  out << " " << file.name;
  if (file.IsDedicated()) {
    if (!file.aid.empty())
      out << ", AID " << ToHex(file.aid);
    out << "\n";
    for (const CardPin& pin : file.Pins()) {
      out << indent << "  " << pin.name << " (reference " << ToHex({pin.reference}) << "): ";
      if (pin.Blocked())
        out << "blocked";
      else
        out << pin.triesLeft << " tries left";
      if (pin.transport)
        out << ", transport state";
      out << "\n";
    }
    for (const auto& child : file.Children())
      DescribeFile(out, *child, depth + 1);
    return;
  }
  out << ", read " << file.read.ToText() << ", update " << file.update.ToText();
  if (file.structure == FileStructure::Transparent) {
    out << ", " << file.data.size() << " bytes: " << Abbreviated(file.data) << "\n";
    return;
  }
  out << ", " << file.records.size() << " records of "
      << (file.structure == FileStructure::LinearFixed ? "" : "up to ") << file.recordLength << " bytes\n";
  for (std::size_t i = 0; i < file.records.size(); ++i)
    out << indent << "  " << i + 1 << ": " << Abbreviated(file.records[i]) << "\n";
}

} // namespace

std::unique_ptr<VirtualCard> OpenCardImage(const std::string& path) {
  auto lock = std::make_unique<CardImageLock>(path);
  auto card = CardFor(CardImage::Load(path), path);
  card->Hold(std::move(lock));
  return card;
}

void CreateCardImage(const std::string& path, const NewCardOptions& options) {
  switch (options.kind) {
  case CardKind::Orlanet:
    OrlanetCard::Personalise(options).Save(path);
    return;
  case CardKind::GD:
    GDCard::Personalise(options).Save(path);
    return;
  case CardKind::ZKA:
    ZKACard::Personalise(options).Save(path);
    return;
  }
}

std::string DescribeCardImage(const std::string& path) {
  CardImage image = CardImage::Load(path);
  std::ostringstream out;
  out << "Kind: " << CardKindName(image.kind) << "\n";
  out << "ATR: " << Spaced(image.atr) << "\n";
  out << "Identification:\n";
  for (const auto& [name, value] : image.identification.items())
    out << "  " << name << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
  if (!image.properties.empty()) {
    out << "Properties:\n";
    for (const auto& [name, value] : image.properties.items())
      out << "  " << name << ": " << value.dump() << "\n";
  }
  out << "Files:\n";
  DescribeFile(out, *image.root, 1);
  out << "Keys:\n";
  for (const CardKey& key : image.keys) {
    char id[8];
    std::snprintf(id, sizeof id, "%02X", key.id);
    out << "  " << id << " " << key.name << ", RSA " << key.key.Bits() << " bits, modulus "
        << Abbreviated(key.key.Modulus()) << "\n";
  }
  return out.str();
}

const char* CardKindName(CardKind kind) {
  switch (kind) {
  case CardKind::Orlanet:
    return "orlanet";
  case CardKind::GD:
    return "gd";
  case CardKind::ZKA:
    break;
  }
  return "zka";
}

std::optional<CardKind> ParseCardKind(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (CardKind kind : {CardKind::Orlanet, CardKind::GD, CardKind::ZKA})
    if (lower == CardKindName(kind))
      return kind;
  return std::nullopt;
}

} // namespace zev::sim
