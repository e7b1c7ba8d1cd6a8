// The simple-TLV search and the ZKA NOTEPAD record decoder on arbitrary card bytes; a decoded
// record is applied to a card object, built into a record again and decoded once more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cards/KavioZKAChipcard.h"
#include "cards/SimpleTlv.h"
#include "cards/ZKAChipcardTestSeam.h"
#include "crypto/HexCodec.h"
#include "support/Attempt.h"
#include "support/FuzzChannel.h"
#include "support/FuzzEnvironment.h"
#include "support/FuzzInput.h"
#include "support/FuzzTerminal.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzFolder();
  fuzz::FuzzInput input(data, size);
  const std::uint8_t tag = input.Byte();
  // The corpus' second byte once chose a text form; the card's bytes are all there is now.
  input.Byte();
  const std::string_view rest = input.Rest();
  const crypto::Bytes record(rest.begin(), rest.end());
  cards::FindTlv(record, tag);

  cards::NotepadRecord parsed;
  if (!fuzz::Attempt([&] { parsed = cards::ParseNotepadRecord(record); }))
    return 0;
  fuzz::FuzzInput none(nullptr, 0);
  auto terminal = fuzz::FuzzTerminal::Create(none, false, zevCTICCReady);
  fuzz::FuzzChannel channel(*terminal.Get());
  cards::ZKAChipcard card(channel);
  cards::ZKAChipcardTestSeam(card).NotepadCache().push_back(parsed);
  cards::ZKAChipcardTestSeam(card).KeyDataRead() = true;
  // The cache is filled, so choosing contact 1 sends nothing and applies the record.
  fuzz::Attempt([&] { card.SelectContact(1); });
  crypto::Bytes rebuilt;
  if (!fuzz::Attempt([&] { rebuilt = cards::ZKAChipcardTestSeam(card).CurrentRecord(); }))
    return 0;
  cards::NotepadRecord again;
  fuzz::Attempt([&] { again = cards::ParseNotepadRecord(rebuilt); });
  return 0;
}
