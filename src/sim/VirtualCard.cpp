/*
 * Opens, creates, unblocks and describes card images, choosing what depends on the card kind from
 * a table the caller may supply. Opening and unblocking share one path, which locks the image
 * before reading it and then gives the lock to the card. Creating builds the whole image in memory
 * first and locks only around the write. Describing loads the image and formats it as text without
 * taking that lock itself. The kind lookups return pointers into the caller's table, so the table
 * must outlive them.
 */
#include "sim/VirtualCard.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "sim/CardBytes.h"
#include "sim/CardImage.h"
#include "sim/CardPin.h"
#include "sim/GDCard.h"
#include "sim/OrlanetCard.h"
#include "sim/ZKACard.h"

namespace zev::sim {

namespace {

// The order is visible to users, since CardKindNames joins the names as they stand. Names must be
// lower case: FindCardKind lowers the text it is given, not the row's name, so a row named "GD"
// would never be found.
constexpr VirtualCardKind kBuiltInKinds[] = {
    KindOf<OrlanetCard>(CardKind::Orlanet, "orlanet"),
    KindOf<GDCard>(CardKind::GD, "gd"),
    KindOf<ZKACard>(CardKind::ZKA, "zka"),
};

std::string Lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char above 0x7F can be negative.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Spaced(const Bytes& bytes) {
  std::string hex = ToHex(bytes), text;
  // ToHex gives two digits per byte, hence the step of two: the bytes 12 34 become "12 34", with
  // no space in front.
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
  // The dots appear only when something was cut: 16 bytes print in full, 17 print as 32 hex digits
  // and "...".
  return ToHex(Bytes(bytes.begin(), bytes.begin() + kShown)) + "...";
}

// Walks the file tree depth first. A directory prints its PINs, then its children one level
// deeper, and returns early; access rules and contents are printed for the other files. Of a PIN
// it shows the name, reference and state, never the value.
void DescribeFile(std::ostringstream& out, const CardFile& file, int depth) {
  std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  out << indent << ToHex16(file.fid);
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
  // Only in a linear fixed file is recordLength the size of each record; otherwise it is an upper
  // limit.
  out << ", " << file.records.size() << " records of "
      << (file.structure == FileStructure::LinearFixed ? "" : "up to ") << file.recordLength << " bytes\n";
  for (std::size_t i = 0; i < file.records.size(); ++i)
    out << indent << "  " << i + 1 << ": " << Abbreviated(file.records[i]) << "\n";
}

} // namespace

std::span<const VirtualCardKind> BuiltInCardKinds() {
  return kBuiltInKinds;
}

namespace {

std::unique_ptr<IsoCard> OpenHeld(const std::string& path, std::span<const VirtualCardKind> kinds,
                                  std::chrono::milliseconds wait) {
  auto file = std::make_unique<CardImageFile>(path);
  // Refused before the lock file is made: no lock is left beside a missing image.
  if (!file->Exists())
    throw std::runtime_error("cannot open card image " + path + ": No such file or directory");
  // Locking comes before loading. In the other order, another holder could change the file during
  // the wait and the card would start from outdated contents. The file object moves into the lock
  // and is reached through lock->File() from here on.
  auto lock = std::make_unique<CardImageLock>(std::move(file), wait);
  CardImage image = CardImage::Load(lock->File(), kinds);
  // The row is used without a null check, which relies on Load refusing a kind that is not in the
  // same table. Reading image.kind beside the move is well defined, as C++17 evaluates the called
  // expression before its arguments.
  auto card = FindCardKind(image.kind, kinds)->open(std::move(image), path);
  card->Hold(std::move(lock));
  return card;
}

// The value of the user PIN ("PIN") that a card of the kind keeps for digits, in the kind's own
// format: taken from a card the kind personalises with that PIN, which also checks the digits.
Bytes PinValueOfKind(const VirtualCardKind& row, const std::string& digits) {
  NewCardOptions options;
  options.kind = row.kind;
  options.pin = digits;
  // This builds a complete card, for ZKA with new RSA keys, to obtain one value. The image is
  // dropped on return and never reaches the disk.
  const CardImage fresh = row.personalise(options);
  for (const CardPin* pin : fresh.root->AllPins())
    if (pin->name == "PIN")
      return pin->value;
  throw std::invalid_argument(std::string("a ") + row.name + " card has no PIN to set");
}

} // namespace

std::unique_ptr<VirtualCard> OpenCardImage(const std::string& path, std::span<const VirtualCardKind> kinds,
                                           std::chrono::milliseconds wait) {
  return OpenHeld(path, kinds, wait);
}

void CreateCardImage(const std::string& path, const NewCardOptions& options,
                     std::span<const VirtualCardKind> kinds, ExistingImage existing,
                     std::chrono::milliseconds wait) {
  const VirtualCardKind* row = FindCardKind(options.kind, kinds);
  if (!row)
    throw std::invalid_argument("no card kind " + std::to_string(static_cast<int>(options.kind)));
  // Options are checked here, before the path is touched, so a refused option leaves neither image
  // nor lock behind.
  CardImage image = row->personalise(options);
  // The image stores the row's name, by which OpenHeld later finds the row again.
  image.kind = row->name;
  auto file = std::make_unique<CardImageFile>(path, CardImageFile::FinalLink::Replace);
  // Checked ahead of the lock, so an existing image is refused at once and not after waiting for
  // its holder.
  if (file->Exists() && existing == ExistingImage::Refuse)
    throw CardImageExists(path + " exists");
  const CardImageLock lock(std::move(file), wait);
  if (existing == ExistingImage::Replace)
    lock.File().Replace(image.ToText());
  else
    lock.File().Create(image.ToText());
}

std::vector<std::string> UnblockCardImage(const std::string& path, const std::string& newPin,
                                          std::span<const VirtualCardKind> kinds,
                                          std::chrono::milliseconds wait) {
  auto card = OpenHeld(path, kinds, wait);
  // Stays empty when no new PIN is wanted, so UnblockPins can tell "keep the value" from a new
  // one. A new PIN is converted before any PIN is unblocked; if the kind rejects it, the exception
  // leaves the card as it was.
  std::optional<Bytes> value;
  if (!newPin.empty())
    value = PinValueOfKind(*FindCardKind(card->KindName(), kinds), newPin);
  return card->UnblockPins(value);
}

std::string DescribeCardImage(const std::string& path, std::span<const VirtualCardKind> kinds) {
  CardImage image = CardImage::Load(path, kinds);
  std::ostringstream out;
  out << "Kind: " << image.kind << "\n";
  out << "ATR: " << Spaced(image.atr) << "\n";
  out << "Identification:\n";
  // Strings are printed bare because dump() would add JSON quotes: 280 instead of "280".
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

const VirtualCardKind* FindCardKind(CardKind kind, std::span<const VirtualCardKind> kinds) {
  // If two rows share a kind, the first one wins.
  for (const VirtualCardKind& row : kinds)
    if (row.kind == kind)
      return &row;
  return nullptr;
}

const VirtualCardKind* FindCardKind(const std::string& name, std::span<const VirtualCardKind> kinds) {
  const std::string lower = Lower(name);
  for (const VirtualCardKind& row : kinds)
    if (lower == row.name)
      return &row;
  return nullptr;
}

const char* CardKindName(CardKind kind, std::span<const VirtualCardKind> kinds) {
  const VirtualCardKind* row = FindCardKind(kind, kinds);
  return row ? row->name : "";
}

// An empty optional keeps an unknown name apart from Orlanet, whose enum value is 0.
std::optional<CardKind> ParseCardKind(const std::string& name, std::span<const VirtualCardKind> kinds) {
  if (const VirtualCardKind* row = FindCardKind(name, kinds))
    return row->kind;
  return std::nullopt;
}

std::string CardKindNames(std::span<const VirtualCardKind> kinds) {
  std::string names;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The last name is joined with "or", earlier ones with a comma: two kinds give "orlanet or
    // gd", a single one has no separator, and an empty table gives an empty string.
    if (i > 0)
      names += i + 1 == kinds.size() ? " or " : ", ";
    names += kinds[i].name;
  }
  return names;
}

} // namespace zev::sim
