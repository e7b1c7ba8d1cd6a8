// The ISO/IEC 7816-4 card every virtual card kind is a personalisation of: file selection,
// transparent and record files, PINs, security environments and command chaining. The kinds add
// their own instructions and the rules in which their cards differ.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "sim/CardBytes.h"
#include "sim/CardImage.h"
#include "sim/CommandApdu.h"
#include "sim/StatusWords.h"

namespace zev::sim {

struct CardResponse {
  Bytes data;
  std::uint16_t sw = sw::kOk;
};

class IsoCard : public VirtualCard {
public:
  // path empty: the card lives in memory only; otherwise it must be held (Hold) to store changes.
  IsoCard(CardImage image, std::string path);

  Bytes Atr() const override { return image_.atr; }
  void Reset() override;
  Bytes Transmit(const Bytes& command) override;
  StoreFailure TakeStoreFailure() override { return std::exchange(storeFailure_, {}); }
  // The kind's name the image carries.
  const std::string& KindName() const { return image_.kind; }
  // As a bank unblocks a card: every PIN gets all its tries back, and the user PIN ("PIN") takes
  // newValue (in the card's format) out of its transport state where one is given. Written back
  // at once; throws std::runtime_error when that fails (the file is then as it was). Returns
  // the names of the PINs that were blocked or got a new value.
  std::vector<std::string> UnblockPins(const std::optional<Bytes>& newValue);
  // Keeps the image held while the card lives; a card with a path writes its changes back through
  // the held file.
  void Hold(std::unique_ptr<CardImageLock> lock) { lock_ = std::move(lock); }

protected:
  // A key chosen by MANAGE SECURITY ENVIRONMENT for one control reference template.
  struct SelectedKey {
    int keyId = 0;
    std::vector<Tlv> objects;
  };
  static constexpr std::uint8_t kSignatureTemplate = 0xB6;
  static constexpr std::uint8_t kConfidentialityTemplate = 0xB8;
  static constexpr std::uint8_t kAuthenticationTemplate = 0xA4;

  // Instructions of the kind; nullopt when the kind has no such instruction.
  virtual std::optional<CardResponse> KindCommand(const CommandApdu& apdu) = 0;
  // The key that the value of tag 84 of MANAGE SECURITY ENVIRONMENT names; by default its one
  // byte is the key's number.
  virtual std::optional<int> KeyFromReference(const Bytes& reference) const;
  // Checks the objects besides the key reference; 0 when the card accepts them.
  virtual std::uint16_t CheckEnvironment(std::uint8_t crt, const CardKey& key,
                                         const std::vector<Tlv>& objects) {
    return 0;
  }
  // Checks the data of VERIFY before it is compared; 0 when it has the card's PIN format.
  virtual std::uint16_t CheckPinFormat(const CardPin& pin, const Bytes& data) const { return 0; }
  // A status word that refuses VERIFY before any comparison (a card still in transport state).
  virtual std::optional<std::uint16_t> RefuseVerify(const CardFile& df, const CardPin& pin) const {
    return std::nullopt;
  }
  // The answer to a correct VERIFY of a PIN still at its transport value.
  virtual std::uint16_t TransportPinAnswer() const { return sw::kOk; }
  virtual bool HasChangeReferenceData() const { return false; }
  // Splits the data of CHANGE REFERENCE DATA into old and new value, or gives the status word
  // for data the card refuses.
  virtual std::variant<std::pair<Bytes, Bytes>, std::uint16_t> SplitChangeData(const CardPin& pin,
                                                                               const Bytes& data) const {
    return sw::kWrongData;
  }
  // The card's answer to PSO COMPUTE DIGITAL SIGNATURE and PSO DECIPHER with a key already
  // checked for its use and for the PIN. Deciphering is by default without padding (indicator 00):
  // the whole deciphered block.
  virtual CardResponse ComputeSignature(const CardKey& key, const Bytes& hash) {
    return {{}, sw::kInsNotSupported};
  }
  virtual CardResponse Decipher(const CardKey& key, const Bytes& data);
  // A PIN's tries left changed; for cards that also keep them in a file.
  virtual void PinTriesChanged(const CardPin& pin) {}
  // The PIN that a private key needs before it may be used, as P2 of VERIFY.
  virtual std::uint8_t KeyPin(const CardKey& key) const = 0;

  CardImage& Image() { return image_; }
  const CardImage& Image() const { return image_; }
  // The card must write its image back after this command.
  void MarkChanged() { changed_ = true; }
  CardFile& CurrentDf() { return *currentDf_; }
  CardFile* CurrentEf() { return currentEf_; }
  bool PinVerified(std::uint8_t reference);
  // The proprietary PIN status command (CLA 80, INS F2, P1 00, P2 the PIN's reference) of the GD
  // and Orlanet kinds: one byte, the high nibble the tries a PIN starts with, the low nibble the
  // tries it has left.
  CardResponse PinStatus(const CommandApdu& apdu);
  const SelectedKey* Selected(std::uint8_t crt) const;
  // An object of MANAGE SECURITY ENVIRONMENT that only names the key: tag 84, or tag 83 with the
  // key's own number.
  static bool NamesKey(const Tlv& object, const CardKey& key);
  // 0 when the security state allows the key's use, else the status word to answer.
  virtual std::uint16_t KeyAccess(const CardKey& key);
  // Data with the status word for Le: 6700 without Le, 6Cxx when Le is too short for the data.
  static CardResponse Reply(Bytes data, const CommandApdu& apdu);
  // An ISO/IEC 9796-1 signature of the hash with the key.
  static CardResponse Iso9796Signature(const CardKey& key, const Bytes& hash);
  // The hash that PSO HASH left for the next signature.
  const std::optional<Bytes>& PendingHash() const { return hash_; }

private:
  CardResponse Execute(const CommandApdu& apdu);
  CardResponse Select(const CommandApdu& apdu);
  CardResponse ReadBinary(const CommandApdu& apdu);
  CardResponse UpdateBinary(const CommandApdu& apdu);
  CardResponse ReadRecord(const CommandApdu& apdu);
  CardResponse UpdateRecord(const CommandApdu& apdu);
  CardResponse Verify(const CommandApdu& apdu);
  CardResponse ChangeReferenceData(const CommandApdu& apdu);
  CardResponse ManageSecurityEnvironment(const CommandApdu& apdu);
  CardResponse PerformSecurityOperation(const CommandApdu& apdu);

  // Finds the EF that READ/UPDATE BINARY address; sets offset.
  std::variant<CardFile*, std::uint16_t> BinaryTarget(const CommandApdu& apdu, std::size_t& offset);
  std::variant<CardFile*, std::uint16_t> RecordTarget(const CommandApdu& apdu);
  enum class FileAccess { Read, Update };
  // The target of a read or an update, or the status word that refuses it: no such file, a command
  // of the wrong form (a read has Le and no data, an update data and no Le), an access rule not met.
  std::variant<CardFile*, std::uint16_t> Accessed(std::variant<CardFile*, std::uint16_t> target,
                                                  const CommandApdu& apdu, FileAccess access);
  bool Allowed(const AccessRule& rule, CardFile& file);
  // The PIN that P2 of VERIFY names: a global one in the master file, a specific one in the current DF.
  std::pair<CardFile*, CardPin*> FindPin(std::uint8_t reference);
  // The PIN that VERIFY and CHANGE REFERENCE DATA address, or the status word that refuses them.
  std::variant<std::pair<CardFile*, CardPin*>, std::uint16_t> PinTarget(const CommandApdu& apdu);
  // A wrong value costs a try and the PIN's verified state.
  CardResponse WrongPinValue(CardFile* df, CardPin& pin);
  void SelectDf(CardFile& df);
  CardResponse FileControl(const CardFile& file, const CommandApdu& apdu) const;

  // Writes the image back through the held file; throws when it cannot.
  void WriteBack();

  CardImage image_;
  std::string path_;
  std::unique_ptr<CardImageLock> lock_;
  StoreFailure storeFailure_;
  CardFile* currentDf_ = nullptr;
  CardFile* currentEf_ = nullptr;
  std::set<std::pair<const CardFile*, std::uint8_t>> verified_;
  std::map<std::uint8_t, SelectedKey> environment_;
  std::optional<Bytes> hash_;
  std::optional<CommandApdu> chain_;
  bool changed_ = false;
};

// The row of a kind whose card class is Card: an IsoCard with the constructor of IsoCard and a
// static Personalise(const NewCardOptions&).
template <typename Card> constexpr VirtualCardKind KindOf(CardKind kind, const char* name) {
  return {kind, name,
          [](CardImage image, std::string path) -> std::unique_ptr<IsoCard> {
            return std::make_unique<Card>(std::move(image), std::move(path));
          },
          &Card::Personalise};
}

} // namespace zev::sim
