// The ZKA card's TLV search and NOTEPAD record decoder on arbitrary card answers (hex text, as the
// terminal delivers it, or any text at all); a decoded record is applied to a card object, built
// into a record again and decoded once more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cards/KavioZKAChipcard.h"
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
  const std::uint8_t tagByte = input.Byte();
  const bool anyText = input.Byte() & 1;
  const std::string_view rest = input.Rest();
  const std::string tag = crypto::BytesToHex(&tagByte, 1);
  const std::string record =
      anyText ? std::string(rest)
              : crypto::BytesToHex(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  cards::ZKAChipcard::FindTlv(record, tag);

  cards::NotepadRecord parsed;
  if (!fuzz::Attempt([&] { parsed = cards::ZKAChipcard::ParseNotepadRecord(record); }))
    return 0;
  fuzz::FuzzInput none(nullptr, 0);
  auto terminal = fuzz::FuzzTerminal::Create(none, false, zevCTICCReady);
  fuzz::FuzzChannel channel(*terminal.Get());
  cards::ZKAChipcard card(channel);
  card.NotepadCache.push_back(parsed);
  card.KeyDataRead = true;
  // The cache is filled, so choosing contact 1 sends nothing and applies the record.
  fuzz::Attempt([&] { card.SelectContact(1); });
  std::string rebuilt;
  if (!fuzz::Attempt([&] { rebuilt = card.BuildNotepadRecord(); }))
    return 0;
  cards::NotepadRecord again;
  fuzz::Attempt([&] { again = cards::ZKAChipcard::ParseNotepadRecord(rebuilt); });
  return 0;
}
