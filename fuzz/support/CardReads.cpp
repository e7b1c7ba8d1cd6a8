#include "CardReads.h"

#include "Attempt.h"
#include "errors/Bstr.h"

namespace zev::fuzz {

void RunCardReads(cards::Chipcard& card, unsigned contactSeed, bool keypad,
                  std::initializer_list<LONG> keyIds) {
  const Bstr pin(u"123456");
  Attempt([&] { card.Open(); });
  Attempt([&] { card.VerifyPin(keypad ? nullptr : pin.Get(), keypad); });
  LONG capacity = 0;
  Attempt([&] { capacity = card.GetContactCapacity(); });
  LONG contact = 1;
  Attempt([&] { contact = card.GetDefaultContactIndex(); });
  if (capacity > 0 && (contact < 1 || contact > capacity))
    contact = 1 + static_cast<LONG>(contactSeed % static_cast<unsigned>(capacity));
  Attempt([&] { card.SelectContact(contact); });
  Attempt([&] { card.LoadKeys(); });
  for (LONG keyId : keyIds) {
    Attempt([&] { card.ReadKeyModulus(keyId); });
    Attempt([&] { card.ReadKeyCertificate(keyId); });
  }
  Attempt([&] { card.GetSignatureID(); });
  Attempt([&] { card.GetContactXml(); });
  Attempt([&] { card.StoreContact(card.CurrentContact()); });
}

} // namespace zev::fuzz
