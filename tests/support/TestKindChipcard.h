// A card kind that only the tests know, added to the host side the way any kind is: this card
// class plus its row (kTestChipcardKind) beside the module's kinds. It speaks to the virtual card
// kind of TestKindCard.h: its application by AID, the typed PIN (reference 81, digits in ASCII),
// and the card's counter as the signature ID. Everything else is not supported.
#pragma once

#include <cstdint>

#include "cards/CardData.h"
#include "cards/CardKind.h"
#include "cards/Chipcard.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::test {

class TestKindChipcard final : public cards::Chipcard {
public:
  static constexpr std::uint8_t kApplicationId[] = {0xD2, 0x76, 0x00, 0x00, 0x99, 0x54, 0x45, 0x53, 0x54};

  using Chipcard::Chipcard;

  bool VerifyPin(BSTR passphrase, bool onReaderKeypad) override {
    if (onReaderKeypad)
      Unsupported();
    Transmit(cards::SelectAid(kApplicationId));
    crypto::SecureBytes digits;
    for (UINT i = 0; i < SysStringLen(passphrase); ++i)
      digits.push_back(static_cast<std::uint8_t>(passphrase[i]));
    Transmit(cards::Verify(kPinReference, digits));
    return true;
  }
  LONG GetDefaultContactIndex() override { return 1; }
  void LoadKeys() override {}
  void StoreContact(const cards::Contact&) override { Unsupported(); }
  void EraseContact() override { Unsupported(); }
  void StoreKeyState(LONG) override { Unsupported(); }
  Bstr EncryptSessionKey(LONG, BSTR) override { Unsupported(); }
  Bstr DecryptSessionKey(LONG, BSTR) override { Unsupported(); }
  Bstr SignMessageDigest(LONG, BSTR) override { Unsupported(); }
  bool VerifySignature(LONG, BSTR, BSTR) override { Unsupported(); }
  LONG GetSignatureID() override { return static_cast<LONG>(cards::BigEndian32(Transmit(kCount).Data)); }
  void ImportPublicKey(LONG, BSTR) override { Unsupported(); }
  Bstr ReadKeyModulus(LONG) override { Unsupported(); }

private:
  static constexpr std::uint8_t kPinReference = 0x81;
  inline static const cards::Command kCount{0x80, 0x10, 0x00, 0x00, {}, 4};

  [[noreturn]] static void Unsupported() { throw svCOM::Error(E_NOTIMPL, msg::kCardNotSupported); }
};

inline constexpr cards::CardKind kTestChipcardKind{"Test", TestKindChipcard::kApplicationId, 3,
                                                   &cards::CreateChipcard<TestKindChipcard>};

} // namespace zev::test
