// Writes starting corpora for the fuzz targets from sessions against virtual cards of each kind:
// the answers the cards gave, in the fuzz terminal's encoding, the card images, a hive, a NOTEPAD
// record and the commands the module sent as vpcd frames. Usage: fuzz_seed_recorder CORPUS_ROOT
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <objbase.h>
#include <zev/ComPtr.h>

#include "RecordingTerminal.h"
#include "cards/GDChipcard.h"
#include "cards/KavioZKAChipcard.h"
#include "cards/OrlanetChipcard.h"
#include "cards/ZKAChipcardTestSeam.h"
#include "crypto/HexCodec.h"
#include "module/CZEVSecurityICC.h"
#include "sim/VirtualCard.h"
#include "support/CardReads.h"
#include "support/FuzzAnswer.h"
#include "support/FuzzChannel.h"
#include "support/FuzzEnvironment.h"
#include "support/HostSession.h"
#include "terminals/sim/SimulatedTerminal.h"

using namespace zev;
namespace fs = std::filesystem;

namespace {

// Creates one card image per kind, runs sessions and direct card reads against copies of those
// images, and stores each result under the corpus folder of the target that consumes it. Recorded
// seeds share a layout: a first byte with the option bits, then whatever input the target takes,
// then the terminal's answers. main sets this root before anything is written, and every seed goes
// through Write. The hive seed comes last, after the sessions have run and the keypad setting has
// been made.
fs::path gRoot;
// The failed calls of the session being recorded, for the summary line.
std::vector<std::string> gFailures;

// A rerun replaces seeds of the same name. The bytes may contain NULs, since the string's size and
// not a terminator decides how much is written.
void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(gRoot / target);
  std::ofstream(gRoot / target / ("seed-" + name), std::ios::binary | std::ios::trunc) << bytes;
}

struct Card {
  sim::CardKind kind;
  std::string image;
};

// A terminal with a fresh copy of the card, so that no session sees what an earlier one changed.
ComPtr<sim::SimulatedTerminal> TerminalFor(const Card& card) {
  // Sessions on one card share this path, so they have to run one after another; the original
  // image stays as it was created.
  const std::string working = card.image + ".session";
  fs::copy_file(card.image, working, fs::copy_options::overwrite_existing);
  auto terminal = sim::SimulatedTerminal::Create();
  terminal->InsertCardImage(working);
  // Nobody is at the keypad, so its PIN entries are queued before the session starts.
  for (int i = 0; i < 4; ++i)
    terminal->QueueKeypadPin("123456");
  return terminal;
}

// Drives the module through the recorder and stores the option byte, the encoded texts and the
// recorded answers, in that order. The same bits and texts are passed to the live session, so the
// stored answers fit the calls that a replay makes.
void RecordHostSession(const Card& card, unsigned bits) {
  auto terminal = TerminalFor(card);
  auto recording = fuzz::RecordingTerminal::Create(*terminal.Get());
  ComPtr<IZEVSecurity4> security;
  CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid());
  ComPtr<IZEVSecurityCardTerminal> cardTerminal;
  security.As(IID_IZEVSecurityCardTerminal, cardTerminal);
  cardTerminal->put_CardTerminal(recording.Get());
  const std::vector<std::u16string> texts = {u"12030000", u"USER2", u"CUSTOMER2", u"hbci.example.org",
                                             u"443",      u"280",   u"USER2",     u"2",
                                             u"1",        u"",      u"02",        u"300",
                                             u"1",        u"",      u""};
  // The texts are narrowed one UTF-16 unit to one char, which holds because they are all ASCII.
  // Empty texts are encoded too, so that later ones keep their position.
  std::string seed(1, static_cast<char>(bits));
  for (const auto& text : texts)
    seed += fuzz::EncodeChunk(std::string(text.begin(), text.end()));
  gFailures.clear();
  // The callback captures nothing and therefore collects through gFailures. It splits the HRESULT
  // from the highest byte down: 0x80004005 becomes the bytes 80 00 40 05.
  fuzz::RunHostSession(*security.Get(), fuzz::SessionFlags(bits), texts, [](HRESULT hr) {
    static int call = 0;
    ++call;
    if (FAILED(hr))
      gFailures.push_back(std::to_string(call) + ":" +
                          crypto::BytesToHex(crypto::Bytes{
                              static_cast<std::uint8_t>(hr >> 24), static_cast<std::uint8_t>(hr >> 16),
                              static_cast<std::uint8_t>(hr >> 8), static_cast<std::uint8_t>(hr)}));
  });
  std::cerr << sim::CardKindName(card.kind) << " session " << bits << ": " << gFailures.size()
            << " calls failed";
  for (const auto& failure : gFailures)
    std::cerr << " " << failure;
  std::cerr << "\n";
  // Both pointers refer to the module object, so both must go before the recording is read;
  // anything it still sends to the terminal on its way out is then included.
  security.Reset();
  cardTerminal.Reset();
  Write("hostile_terminal", std::string(sim::CardKindName(card.kind)) + "-" + std::to_string(bits),
        seed + recording->Recorded());
}

// Reads the card through the card class directly, without the module. Bit 0 and the bits from 2 up
// steer the reads: 0x03 gives 0 and 1, 0x02 gives 0 and 0. Bit 1 reaches neither argument but is
// kept in the seed's first byte.
template <typename Kind>
std::string RecordCardReads(const Card& card, unsigned bits, std::initializer_list<LONG> keyIds,
                            crypto::Bytes* notepadRecord = nullptr) {
  auto terminal = TerminalFor(card);
  // Opening the terminal and requesting the card happen on the inner terminal, before the recorder
  // exists.
  terminal->OpenCT();
  terminal->RequestICC();
  auto recording = fuzz::RecordingTerminal::Create(*terminal.Get());
  fuzz::FuzzChannel channel(*recording.Get());
  Kind chipcard(channel);
  fuzz::RunCardReads(chipcard, bits >> 2, bits & 1, keyIds);
  // The test seam is used only for this card class, so the other instantiations must not compile
  // the branch. With an empty cache the caller's record keeps its earlier value.
  if constexpr (std::is_same_v<Kind, cards::ZKAChipcard>)
    if (notepadRecord && !cards::ZKAChipcardTestSeam(chipcard).NotepadCache().empty())
      *notepadRecord = cards::ZKAChipcardTestSeam(chipcard).NotepadCache().front().Raw;
  return std::string(1, static_cast<char>(bits)) + recording->Recorded();
}

// The commands a session sends, as vpcd frames after power on and ATR.
std::string VpcdSeed(const Card& card, std::uint8_t kindByte) {
  std::string frames(1, static_cast<char>(kindByte));
  // Two frames, each a two-byte big-endian length of 1 and one control byte. The explicit size is
  // needed because the literal starts with a NUL.
  frames += std::string("\x00\x01\x01\x00\x01\x04", 6);
  for (const char* hex :
       {"00A4000C023F00", "00A4020C020003", "00B2010400", "00A4040C09D27600006748420100",
        "00A4040C09D2760000254E500100", "0020000306313233343536", "00B0000000", "0084000008"}) {
    const std::string text(hex);
    // Two hex digits make a byte: 00A4000C023F00 has 14 digits, so 7 bytes, framed with the length
    // 00 07.
    const crypto::Bytes apdu = crypto::HexToBytes(text, text.size() / 2);
    frames.push_back(static_cast<char>(apdu.size() >> 8));
    frames.push_back(static_cast<char>(apdu.size() & 0xFF));
    frames.append(apdu.begin(), apdu.end());
  }
  return frames;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_recorder CORPUS_ROOT\n";
    return 2;
  }
  gRoot = argv[1];
  const std::string folder = fuzz::FuzzFolder();
  std::vector<Card> cards;
  std::uint8_t kindByte = 0;
  // The order matters twice: it numbers the kinds 0, 1 and 2 for the bridge seeds, and the reads
  // below pick cards[0] to cards[2] by position to match each card class.
  for (sim::CardKind kind : {sim::CardKind::Orlanet, sim::CardKind::GD, sim::CardKind::ZKA}) {
    sim::NewCardOptions options;
    options.kind = kind;
    options.contacts = {
        sim::NewContact{"Bank", "280", "12030000", "USER1", "CUSTOMER1", 2, "hbci.example.de", "3000"}};
    const Card card{kind, folder + "/" + sim::CardKindName(kind) + ".json"};
    sim::CreateCardImage(card.image, options);
    std::ifstream in(card.image, std::ios::binary);
    Write("card_image", sim::CardKindName(kind), std::string(std::istreambuf_iterator<char>(in), {}));
    Write("vpcd_bridge", sim::CardKindName(kind), VpcdSeed(card, kindByte++));
    cards.push_back(card);
  }
  for (const Card& card : cards)
    for (unsigned bits : {0x02u, 0x03u})
      RecordHostSession(card, bits);

  crypto::Bytes notepad;
  // The second pass replaces the notepad record of the first if it finds one.
  for (unsigned bits : {0x02u, 0x03u}) {
    const std::string suffix = std::to_string(bits);
    Write("orlanet_card", suffix,
          RecordCardReads<cards::OrlanetChipcard>(cards[0], bits, {129, 134, 145, 150}));
    Write("gd_card", suffix, RecordCardReads<cards::GDChipcard>(cards[1], bits, {129, 134, 145, 150}));
    Write("zka_card", suffix,
          RecordCardReads<cards::ZKAChipcard>(cards[2], bits, {129, 134, 145, 150, 258}, &notepad));
  }
  // The size 2 keeps the NUL in the prefix, which would otherwise end the string after one byte.
  Write("zka_tlv", "notepad", std::string("\xE1\x00", 2) + std::string(notepad.begin(), notepad.end()));

  fuzz::SetKeypadSetting(true);
  std::ifstream hive(folder + "/user.json", std::ios::binary);
  Write("hive_file", "user", std::string(std::istreambuf_iterator<char>(hive), {}));
  return 0;
}
