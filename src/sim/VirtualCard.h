// A virtual chip card: answers command APDUs like the card it models and keeps its image on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zev::sim {

using Bytes = std::vector<std::uint8_t>;

// The kinds of virtual card built in; a kind added from outside the simulator (a test's) takes a
// value of its own in its row (VirtualCardKind).
enum class CardKind : std::uint8_t { Orlanet, GD, ZKA };

class VirtualCard {
public:
  virtual ~VirtualCard() = default;

  // The answer to reset the card gives at power-on.
  virtual Bytes Atr() const = 0;
  // Power-on: selected files, verified PINs and security environments are forgotten.
  virtual void Reset() = 0;
  // One command APDU (CLA INS P1 P2 [Lc data] [Le]); the result is the response data followed by
  // SW1 SW2. Malformed commands get the status word a real card gives, never an exception.
  virtual Bytes Transmit(const Bytes& command) = 0;
  // Why the last change could not be written back to the card's image (the card then answered
  // 6581), once; an empty reason when it was written or there was none.
  struct StoreFailure {
    std::string reason;
    bool diskFull = false;
  };
  virtual StoreFailure TakeStoreFailure() { return {}; }
};

class CardImage;
class IsoCard;
struct NewCardOptions;

// One kind of virtual card, a row of the table every kind-dependent step walks: a new kind is its
// card class plus a row (KindOf in IsoCard.h makes one).
struct VirtualCardKind {
  CardKind kind;
  const char* name; // lower case, as images and the command line spell the kind
  // The card of an image of this kind; path empty: the card lives in memory only.
  std::unique_ptr<IsoCard> (*open)(CardImage image, std::string path);
  // The image of a new card; throws std::invalid_argument for options the kind cannot hold.
  CardImage (*personalise)(const NewCardOptions& options);
};

// Orlanet, GD, ZKA.
std::span<const VirtualCardKind> BuiltInCardKinds();

// How long a run waits for another holder of an image to let go, unless told otherwise.
inline constexpr std::chrono::seconds kDefaultImageWait{5};

// Opens a card image and holds it (CardImageLock) while the card lives; every change the card
// makes is written back to the file atomically. Throws CardImageInUse when another program still
// holds it after `wait`, std::runtime_error with a readable text when the file is missing (no lock
// file is left for it) or not a card image of one of the kinds.
std::unique_ptr<VirtualCard> OpenCardImage(const std::string& path,
                                           std::span<const VirtualCardKind> kinds = BuiltInCardKinds(),
                                           std::chrono::milliseconds wait = kDefaultImageWait);

// One bank contact written onto a new card. Empty fields stay blank on the card.
struct NewContact {
  std::string bankName;
  std::string countryCode = "280";
  std::string bankCode; // up to 8 digits
  std::string userId;
  std::string customerId;
  int commService = 2; // 2: TCP/IP
  std::string commAddress;
  std::string addressSuffix;
};

struct NewCardOptions {
  CardKind kind = CardKind::Orlanet;
  std::string pin = "123456";         // digits; Orlanet and GD 4 to 8, ZKA 5 to 8
  std::string writeProtectionCode;    // GD: 16 hex digits; empty: the code derived from the serial
  std::vector<NewContact> contacts;   // filled from the first slot on
  bool transportState = false;        // GD: PIN and code at the transport value; ZKA: pin is a transport PIN
  bool withCertificate = false;       // customer certificate(s) on the card
  bool zkaTwoKeys = false;            // ZKA: one key for signing and deciphering
  bool publicKeyLsbFirst = false;     // Orlanet: READ PUBLIC KEY gives user moduli LSB first
  std::uint32_t signatureCounter = 0; // signatures already made (ZKA: at most 65534)
  std::string issuerCode;             // 5 digits of the serial naming the issuer; empty: "12345"
  std::optional<std::uint8_t> gdVersion; // GD: version byte of the status answer (default 35)
};

enum class ExistingImage { Refuse, Replace };

// Creates a new card image with fresh RSA keys, never through a link at path. Throws
// std::invalid_argument for options a card of that kind cannot hold or a kind not in kinds (before
// anything is written), CardImageExists for an existing file unless `existing` is Replace, and
// CardImageInUse when another program holds the image after `wait`: a held image is never replaced.
void CreateCardImage(const std::string& path, const NewCardOptions& options,
                     std::span<const VirtualCardKind> kinds = BuiltInCardKinds(),
                     ExistingImage existing = ExistingImage::Refuse,
                     std::chrono::milliseconds wait = kDefaultImageWait);

// Unblocks the PINs of an image as a bank would: every PIN gets its full number of tries again, and
// a new value where newPin is not empty (digits of the kind's length). Returns the names of the PINs
// it unblocked. Throws as OpenCardImage, std::invalid_argument for a PIN the card cannot take.
std::vector<std::string> UnblockCardImage(const std::string& path, const std::string& newPin,
                                          std::span<const VirtualCardKind> kinds = BuiltInCardKinds(),
                                          std::chrono::milliseconds wait = kDefaultImageWait);

// A readable summary of an image (kind, ATR, identification, contacts, PIN states, keys) without
// PIN values or private keys, for `zevsim show`.
std::string DescribeCardImage(const std::string& path,
                              std::span<const VirtualCardKind> kinds = BuiltInCardKinds());

// The row of a kind, or of a name in any case; nullptr when kinds has none.
const VirtualCardKind* FindCardKind(CardKind kind,
                                    std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
const VirtualCardKind* FindCardKind(const std::string& name,
                                    std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
// "orlanet", "gd", "zka"; empty for a kind not in kinds.
const char* CardKindName(CardKind kind, std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
// Case-insensitive.
std::optional<CardKind> ParseCardKind(const std::string& name,
                                      std::span<const VirtualCardKind> kinds = BuiltInCardKinds());
// The names for a usage text: "orlanet, gd or zka".
std::string CardKindNames(std::span<const VirtualCardKind> kinds = BuiltInCardKinds());

} // namespace zev::sim
