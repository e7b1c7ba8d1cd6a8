// The Orlanet card's decoders - card identification, key information, public keys, certificates,
// contact records and the signature counter - on answers scripted by the input.
#include <cstdint>

#include "cards/OrlanetChipcard.h"
#include "support/CardReads.h"
#include "support/FuzzChannel.h"
#include "support/FuzzEnvironment.h"
#include "support/FuzzTerminal.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzFolder();
  fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.Byte();
  auto terminal = fuzz::FuzzTerminal::Create(input, flags & 2, zevCTICCReady);
  fuzz::FuzzChannel channel(*terminal.Get());
  cards::OrlanetChipcard card(channel);
  fuzz::RunCardReads(card, flags >> 2, flags & 1, {129, 134, 145, 150});
  return 0;
}
