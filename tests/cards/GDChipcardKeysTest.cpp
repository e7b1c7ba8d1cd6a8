// The GD card's key states, key file and cryptographic operations, checked as the exact card
// traffic; the software operations against a key made here.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "GDCardScript.h"
#include "cards/KeyStateGuard.h"
#include "crypto/PublicKeyOps.h"
#include "support/ExpectedErrors.h"

namespace zev::test {
namespace {

using cards::GDChipcard;
using cards::KeyRecord;
using cards::KeyStateGuard;

std::string Hex(const crypto::Bytes& bytes) {
  return crypto::BytesToHex(bytes);
}

// Converts unit by unit, which is enough for the ASCII hex texts compared here.
template <typename CharT> std::string Narrow(std::basic_string_view<CharT> text) {
  return std::string(text.begin(), text.end());
}

// Formats one number into a command or a byte. The buffer holds 31 characters and longer output
// would be cut; the longest format used here gives 10.
std::string Apdu(const char* format, unsigned value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// One 8-byte entry of a key state block.
std::string StateEntry(std::uint8_t state, char kind, const char* number, const char* version) {
  // State 7, kind 'V', number 001 and version 002 give 07 56 30 30 31 30 30 32. Number and version
  // need three digits each, or the entries behind this one would shift.
  std::string entry = Apdu("%02X", state) + Apdu("%02X", static_cast<unsigned>(kind));
  for (const char* digits : {number, version})
    for (const char* d = digits; *d; ++d)
      entry += Apdu("%02X", static_cast<unsigned char>(*d));
  return entry;
}

// A key state block: the entries of keys 134, 129, 150 and 145, in this order.
std::string StateBlock(const std::string& k134, const std::string& k129, const std::string& k150,
                       const std::string& k145) {
  // Four entries of 8 bytes make the 32 bytes (20 in hex) that the read and write commands
  // transfer.
  return k134 + k129 + k150 + k145;
}

// Consecutive values, wrapping after FF, so that a reversed or shifted modulus shows up in a
// comparison. Modulus(96, 0xA0) runs exactly from A0 to FF.
crypto::Bytes Modulus(std::size_t length, std::uint8_t first) {
  crypto::Bytes modulus(length);
  for (std::size_t i = 0; i < length; ++i)
    modulus[i] = static_cast<std::uint8_t>(first + i);
  return modulus;
}

// With this flag a stored 01 02 03 is read as 010203.
constexpr std::uint8_t kMostSignificantFirst = 0x01;
// With this flag the same stored bytes are read as 030201.
constexpr std::uint8_t kLeastSignificantFirst = 0x09;

// A 121-byte key entry as the card keeps it; `stored` is the modulus in the byte
// order that the flag byte (offset 6) gives.
std::string KeyEntry(std::uint8_t reference, std::uint8_t flag, const crypto::Bytes& stored) {
  crypto::Bytes entry = {reference, 0x00, 0x6D, 0x9A, 0x0F, 0x80, flag,
                         0x08,      0x80, 0x6D, 0x08, 0x01, 0x01, 0x10};
  // The modulus length lands at offset 14, which is hex digit 28; the cases with a wrong length
  // replace the digits there.
  entry.push_back(static_cast<std::uint8_t>(stored.size()));
  // The fourth byte is what the modulus leaves free of 96: 1 for a 95-byte modulus, 0 for a full
  // one. The modulus itself then starts at offset 20.
  entry.insert(entry.end(), {0x13, 0x03, 0x00, static_cast<std::uint8_t>(96 - stored.size()), reference});
  entry.insert(entry.end(), stored.begin(), stored.end());
  entry.insert(entry.end(), {0x01, 0x00, 0x01});
  // With 96 modulus bytes and the exponent, 119 bytes are used and two zeros follow.
  entry.resize(121, 0x00);
  return Hex(entry);
}

// Works on contact 1, which gives the keys 134, 129, 150 and 145 the references 86, 81, 96 and 91
// and puts their state block at offset 1.
class GDKeysTest : public GDCardTest {
protected:
  GDKeysTest() { test::PutOnContact(card, 1); }

  // The search of file B300 for `wanted` among entries with these references.
  void ExpectFind(const std::vector<std::uint8_t>& references, std::uint8_t wanted) {
    // The first byte of the file is the number of entries. Entry i starts at 1 + 121 * i, so the
    // fourth is at 364, 016C in the command. The reading ends at the wanted reference; if it is
    // absent, all the references are read.
    Script().Expect("00A4000002B300", "").Expect("00B0000001", Apdu("%02X", references.size()));
    for (std::size_t i = 0; i < references.size(); ++i) {
      Script().Expect(Apdu("00B0%04X01", static_cast<unsigned>(1 + 121 * i)), Apdu("%02X", references[i]));
      if (references[i] == wanted)
        return;
    }
  }
  // Fills the card object's block without card traffic. The key records are a separate state and
  // stay as they are, so tests that write a record into the block set it themselves.
  void SetKeyStates(const std::string& blockHex) {
    const crypto::Bytes block = crypto::HexToBytes(blockHex, 32);
    std::copy(block.begin(), block.end(), Seam(card).KeyStates().begin());
  }
  std::string KeyStatesHex() {
    return crypto::BytesToHex(Seam(card).KeyStates().data(), Seam(card).KeyStates().size());
  }

  // The usual contact: only key 129 is active (16), the other three are present but idle (7).
  // Numbers and versions run from 001 to 008, so a mixed-up entry cannot go unnoticed.
  const std::string idle134 = StateEntry(7, 'V', "001", "002");
  const std::string active129 = StateEntry(16, 'S', "003", "004");
  const std::string present150 = StateEntry(7, 'V', "005", "006");
  const std::string present145 = StateEntry(7, 'S', "007", "008");
};

// The contact number is added to a base for each of its keys: for contact 3, 80 + 3 for key 129,
// 85 + 3 for 134, 90 + 3 for 145 and 95 + 3 for 150, in hex. Keys 142 and 143 have references
// equal to their ids, 8E and 8F.
TEST_F(GDKeysTest, ReferencesAndStateBlockOfContactThree) {
  test::PutOnContact(card, 3);
  EXPECT_EQ(Seam(card).KeyReference(129), 0x83);
  EXPECT_EQ(Seam(card).KeyReference(134), 0x88);
  EXPECT_EQ(Seam(card).KeyReference(145), 0x93);
  EXPECT_EQ(Seam(card).KeyReference(150), 0x98);
  EXPECT_EQ(Seam(card).KeyReference(142), 0x8E);
  EXPECT_EQ(Seam(card).KeyReference(143), 0x8F);
  ExpectCardError([&] { Seam(card).KeyReference(200); }, E_FAIL, msg::kCardError);

  // Blocks of 32 bytes follow each other from offset 1, so contact 3 starts at 1 + 2 * 32 = 65, or
  // 41 in hex. An entry of FF bytes is kept as zeros.
  Script().Expect("00B0914120", Repeat("FF", 8) + Repeat("07", 24));
  Seam(card).ReadKeyStates();
  EXPECT_EQ(KeyStatesHex(), Repeat("00", 8) + Repeat("07", 24));

  // One byte short of a block is refused rather than filled up.
  Script().Expect("00B0914120", Repeat("07", 31));
  ExpectCardError([&] { Seam(card).ReadKeyStates(); }, E_FAIL, msg::kCardError);
}

TEST_F(GDKeysTest, LoadKeysMarksKeysWithoutModulusMissingAndReadsBothBankModuli) {
  const std::vector<std::uint8_t> file = {0x81, 0x86, 0x91, 0x96};
  const crypto::Bytes cipherModulus = Modulus(96, 0x80);
  const crypto::Bytes signatureModulus = Modulus(95, 0x90);
  const std::string missing145 = StateEntry(8, 'S', "009", "010");
  // Key 145 is already marked missing here, so no check of its modulus follows, although its whole
  // entry is read at the end.
  Script().Expect("00B0910120", StateBlock(idle134, active129, present150, missing145));
  ExpectFind(file, 0x86);
  // Four bytes at 122 + 20 = 142 (8E) are the start of the second entry's modulus. FF in all of
  // them means that the card holds no key, which turns state 7 into 8.
  Script().Expect("00B0008E04", "ffffffff");
  // The correction is written back to the card, and that first write needs the transport code.
  ExpectWriteProtection();
  Script().Expect(
      "00D6910120" + StateBlock(StateEntry(8, 'V', "001", "002"), active129, present150, missing145), "");
  ExpectFind(file, 0x81);
  Script().Expect("00B0001504", "C0FFEE00");
  // The fourth entry's modulus starts at 364 + 20 = 384, or 0180.
  ExpectFind(file, 0x96);
  Script().Expect("00B0018004", "C0FFEE00");
  // The bank keys are searched for again to read their full 121 bytes (79 in hex).
  ExpectFind(file, 0x96);
  Script().Expect("00B0016C79", KeyEntry(0x96, kMostSignificantFirst, cipherModulus));
  ExpectFind(file, 0x91);
  Script().Expect("00B000F379", KeyEntry(0x91, kLeastSignificantFirst, signatureModulus));

  card.LoadKeys();

  const auto record = [&](LONG keyId) { return *card.KeyRecordFor(keyId); };
  EXPECT_EQ(record(134).State, 8);
  EXPECT_EQ(record(129).State, 16);
  EXPECT_EQ(record(129).Number, 3);
  EXPECT_EQ(record(129).Version, 4);
  EXPECT_EQ(record(150).State, 7);
  EXPECT_EQ(record(145).State, 8);
  // The digits "010" are read as decimal ten.
  EXPECT_EQ(record(145).Version, 10);
  EXPECT_EQ(Hex(crypto::Bytes(Seam(card).BankCipherModulus().begin(), Seam(card).BankCipherModulus().end())),
            Hex(cipherModulus));
  // Stored least significant byte first; right-aligned in 96 bytes.
  crypto::Bytes expected(signatureModulus.rbegin(), signatureModulus.rend());
  // The stored 95 bytes become 96 with a zero in front, so the number keeps its value.
  expected.insert(expected.begin(), 0x00);
  EXPECT_EQ(
      Hex(crypto::Bytes(Seam(card).BankSignatureModulus().begin(), Seam(card).BankSignatureModulus().end())),
      Hex(expected));
}

struct ModulusCase {
  const char* name;
  std::string entry;
  std::string modulus; // empty: the entry is refused
};

class GDReadKeyModulusTest : public GDKeysTest, public ::testing::WithParamInterface<ModulusCase> {};

// The file has a single entry, so it is read at offset 1. The search is scripted for refused
// entries too: the entry is judged after it has been read.
TEST_P(GDReadKeyModulusTest, Entry) {
  const ModulusCase& c = GetParam();
  ExpectFind({0x91}, 0x91);
  Script().Expect("00B0000179", c.entry);
  if (c.modulus.empty())
    ExpectCardError([&] { card.ReadKeyModulus(145); }, E_FAIL, msg::kCardError);
  else
    EXPECT_EQ(Narrow(card.ReadKeyModulus(145).View()), c.modulus);
}

// 61 in hex is 97, one more than an entry can hold. ShortAnswer lacks one of the 121 bytes. In
// NoHexDigit, digit 40 is the first digit of the modulus, at byte 20.
INSTANTIATE_TEST_SUITE_P(
    Entries, GDReadKeyModulusTest,
    ::testing::Values(
        ModulusCase{"MostSignificantFirst", KeyEntry(0x91, kMostSignificantFirst, {0x01, 0x02, 0x03}),
                    "010203"},
        ModulusCase{"LeastSignificantFirst", KeyEntry(0x91, kLeastSignificantFirst, {0x01, 0x02, 0x03}),
                    "030201"},
        ModulusCase{"ErasedEntry", Repeat("FF", 121), ""},
        ModulusCase{"LengthByte97", KeyEntry(0x91, kMostSignificantFirst, {}).replace(28, 2, "61"), ""},
        ModulusCase{"ShortAnswer", Repeat("00", 120), ""},
        ModulusCase{"NoHexDigit", KeyEntry(0x91, kMostSignificantFirst, {0x01}).replace(40, 1, "G"), ""}),
    RowName());

// The entry leaves out the reference byte, so one text serves both bank keys: the test puts 96 or
// 91 in front.
struct EmptyEntryCase {
  const char* name;
  std::string entry;
};

class GDEmptyBankEntryTest : public GDKeysTest, public ::testing::WithParamInterface<EmptyEntryCase> {};

// An empty bank key entry loads as no key: the contact's other keys stay usable and the import
// that fills the entry can run.
TEST_P(GDEmptyBankEntryTest, LoadsAsNoKey) {
  const std::vector<std::uint8_t> file = {0x81, 0x86, 0x91, 0x96};
  const std::string noKey150 = StateEntry(8, 'V', "000", "000");
  const std::string noKey145 = StateEntry(8, 'S', "000", "000");
  // Stale bytes from an earlier key: the zeros expected at the end show that LoadKeys clears them.
  Seam(card).BankCipherModulus().fill(0x33);
  Script().Expect("00B0910120", StateBlock(idle134, active129, noKey150, noKey145));
  ExpectFind(file, 0x86);
  Script().Expect("00B0008E04", "C0FFEE00");
  ExpectFind(file, 0x81);
  Script().Expect("00B0001504", "C0FFEE00");
  // Both bank keys have state 8, so their moduli are not probed first and the whole entries come
  // next.
  ExpectFind(file, 0x96);
  Script().Expect("00B0016C79", "96" + GetParam().entry);
  ExpectFind(file, 0x91);
  Script().Expect("00B000F379", "91" + GetParam().entry);

  card.LoadKeys();

  EXPECT_EQ(card.KeyRecordFor(150)->State, 8);
  EXPECT_EQ(card.KeyRecordFor(145)->State, 8);
  EXPECT_EQ(card.KeyRecordFor(129)->State, 16);
  EXPECT_EQ(Hex(crypto::Bytes(Seam(card).BankCipherModulus().begin(), Seam(card).BankCipherModulus().end())),
            Repeat("00", 96));
  EXPECT_EQ(
      Hex(crypto::Bytes(Seam(card).BankSignatureModulus().begin(), Seam(card).BankSignatureModulus().end())),
      Repeat("00", 96));
}

// ReadKeyModulus refuses an FF entry and a length of 97 as errors, while LoadKeys takes them as
// empty. substr(2) drops the two digits of the reference.
INSTANTIATE_TEST_SUITE_P(
    Entries, GDEmptyBankEntryTest,
    ::testing::Values(
        EmptyEntryCase{"FilledWithFF", Repeat("FF", 120)},
        EmptyEntryCase{"ModulusOfFF",
                       KeyEntry(0x00, kMostSignificantFirst, crypto::Bytes(96, 0xFF)).substr(2)},
        EmptyEntryCase{"LengthByte97",
                       KeyEntry(0x00, kMostSignificantFirst, {}).replace(28, 2, "61").substr(2)}),
    RowName());

// Running through the file without a match and getting no entry count are the same error to the
// caller.
TEST_F(GDKeysTest, KeyFileWithoutTheReferenceIsACardError) {
  ExpectFind({0x81, 0x86}, 0x96);
  ExpectCardError([&] { Seam(card).FindKeyEntry(0x96); }, E_FAIL, msg::kCardError);
  Script().Expect("00A4000002B300", "").Expect("00B0000001", "");
  ExpectCardError([&] { Seam(card).FindKeyEntry(0x96); }, E_FAIL, msg::kCardError);
}

TEST_F(GDKeysTest, ImportOfA96ByteModulusWritesTheWholeEntry) {
  // The transport code comes before the search, and the entry is then written in one command at
  // offset 122 (7A).
  const crypto::Bytes modulus = Modulus(96, 0xA0);
  ExpectWriteProtection();
  ExpectFind({0x81, 0x96}, 0x96);
  const std::string entry = "96"
                            "006D9A0F800102806D"
                            "08010110"
                            "60"
                            "130300"
                            "00"
                            "96" +
                            Hex(modulus) +
                            "010001"
                            "0000";
  Script().Expect("00D6007A79" + entry, "");
  // Leading zero bytes are no part of the key.
  card.ImportPublicKey(150, Bstr(std::u16string(u"00") + crypto::BytesToHexW(modulus)).Get());
  // The modulus in memory follows the import, so the key can be used without loading the keys
  // again.
  EXPECT_EQ(Hex(crypto::Bytes(Seam(card).BankCipherModulus().begin(), Seam(card).BankCipherModulus().end())),
            Hex(modulus));
}

// Refusals come before any card command, which the empty command list at the end confirms. Key 129
// belongs to the card itself and gets a different error from a bank key of the wrong length.
TEST_F(GDKeysTest, ImportRefusesWhatNoKeyEntryHolds) {
  // The first byte is 01, so no leading zero can be dropped to make the 97 bytes fit.
  const Bstr tooLong(crypto::BytesToHexW(Modulus(97, 0x01)));
  ExpectCardError([&] { card.CheckPublicKey(145, tooLong.Get()); }, E_FAIL, msg::kCardError);
  ExpectCardError([&] { card.ImportPublicKey(145, tooLong.Get()); }, E_FAIL, msg::kCardError);
  const Bstr fits(crypto::BytesToHexW(Modulus(96, 0x01)));
  ExpectCardError([&] { card.ImportPublicKey(129, fits.Get()); }, E_NOTIMPL, msg::kCardNotSupported);
  // A bank key shorter than the entry's 96 bytes is one anyone could factor.
  for (const std::u16string& tooShort :
       {crypto::BytesToHexW(Modulus(95, 0x01)), u"00" + crypto::BytesToHexW(Modulus(95, 0x01)),
        std::u16string(u"11"), std::u16string(192, u'0')}) {
    const Bstr modulus(tooShort);
    for (LONG keyId : {145L, 150L}) {
      for (const CaughtError& caught :
           {CatchCardError([&] { card.CheckPublicKey(keyId, modulus.Get()); }),
            CatchCardError([&] { card.ImportPublicKey(keyId, modulus.Get()); })}) {
        EXPECT_EQ(caught.code, E_FAIL);
        EXPECT_EQ(caught.description, test::kBankKeyTooShort);
      }
    }
  }
  EXPECT_EQ(Script().PendingSteps(), 0u);
  EXPECT_TRUE(Script().Commands().empty());
}

// The whole 32-byte block is written even for one key, so the other three entries have to go back
// unchanged. The record's 12 and 3 become "012" and "003", and the kind letter stays.
TEST_F(GDKeysTest, StoreKeyStateWritesTheRecordIntoTheBlock) {
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  *card.KeyRecordFor(145) = KeyRecord{7, 12, 3, 0};
  ExpectWriteProtection();
  Script().Expect("00D6910120" + StateBlock(idle134, active129, present150, StateEntry(7, 'S', "012", "003")),
                  "");
  card.StoreKeyState(145);

  // Key 142 has a record but no entry in the state block.
  ExpectCardError([&] { card.StoreKeyState(142); }, E_NOTIMPL, msg::kCardNotSupported);
}

TEST_F(GDKeysTest, ActivateKeyWritesSixteenOnce) {
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  *card.KeyRecordFor(150) = KeyRecord{7, 5, 6, 0};
  ExpectWriteProtection();
  Script().Expect(
      "00D6910120" + StateBlock(idle134, active129, StateEntry(16, 'V', "005", "006"), present145), "");
  card.ActivateKey(150);
  // The script holds a single write, so this call must find state 16 and send nothing.
  card.ActivateKey(150);
  EXPECT_EQ(card.KeyRecordFor(150)->State, 16);
}

// The block in memory may change only after the card has accepted it; otherwise a later write for
// another key would carry the refused entry along.
TEST_F(GDKeysTest, RefusedKeyStateWritesAreNotKept) {
  const std::string block = StateBlock(idle134, active129, present150, present145);
  SetKeyStates(block);
  *card.KeyRecordFor(145) = KeyRecord{8, 7, 8, 0};
  ExpectWriteProtection();
  Script().Expect("00D6910120" + StateBlock(idle134, active129, present150, StateEntry(8, 'S', "007", "008")),
                  "", 0x6581);
  ExpectCardError([&] { card.StoreKeyState(145); }, static_cast<HRESULT>(0x80046581));
  EXPECT_EQ(KeyStatesHex(), block);

  *card.KeyRecordFor(150) = KeyRecord{7, 5, 6, 0};
  // No transport code is scripted before this second write, because the card has already accepted
  // it once.
  Script().Expect("00D6910120" +
                      StateBlock(idle134, active129, StateEntry(16, 'V', "005", "006"), present145),
                  "", 0x6581);
  ExpectCardError([&] { card.ActivateKey(150); }, static_cast<HRESULT>(0x80046581));
  EXPECT_EQ(KeyStatesHex(), block);
  EXPECT_EQ(card.KeyRecordFor(150)->State, 7);
}

// The record is filled from the block the card returns after generating the key, not from values
// set by the host. 81 in the command is the reference of key 129 on contact 1.
TEST_F(GDKeysTest, GeneratePrivateKeyRereadsTheKeyStates) {
  ExpectWriteProtection();
  Script()
      .Expect("0046008102030060", Repeat("00", 96))
      .Expect("00B0910120", StateBlock(idle134, StateEntry(8, 'S', "001", "001"), present150, present145));
  card.GeneratePrivateKey(129);
  const KeyRecord& record = *card.KeyRecordFor(129);
  EXPECT_EQ(record.State, 8);
  EXPECT_EQ(record.Number, 1);
  EXPECT_EQ(record.Version, 1);
}

struct BusyCase {
  const char* name;
  int busyAnswers;
  bool succeeds;
};

class GDDecipherBusyTest : public GDKeysTest, public ::testing::WithParamInterface<BusyCase> {};

// Ten attempts in all: nine busy answers (6F08) leave room for a successful tenth, while ten busy
// answers end with that status as the error.
TEST_P(GDDecipherBusyTest, CardBusyAnswersAreRepeatedTenTimesAtMost) {
  const BusyCase& c = GetParam();
  const std::string cryptogram = Hex(Modulus(95, 0x11));
  // The length 61 is 97 bytes: a leading 00 and then the cryptogram, which is filled with another
  // 00 from 95 to 96 bytes. The last 00 asks for the answer.
  const std::string decipher = "002A80866100"
                               "00" +
                               cryptogram + "00";
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  ExpectWriteProtection();
  // Key 134 is idle, so it is set to 16 on the card before it is selected for deciphering.
  Script()
      .Expect("00D6910120" + StateBlock(StateEntry(16, 'V', "001", "002"), active129, present150, present145),
              "")
      .Expect("002241B806840186830186", "");
  for (int i = 0; i < c.busyAnswers; ++i)
    Script().Expect(decipher, "", 0x6F08);
  if (c.succeeds)
    Script().Expect(decipher, "00112233");
  // The old state is expected back in both cases, after success and after the last busy answer.
  Script().Expect("00D6910120" + StateBlock(idle134, active129, present150, present145), "");

  const Bstr text(std::u16string(cryptogram.begin(), cryptogram.end()));
  if (c.succeeds)
    EXPECT_EQ(card.DecryptSessionKey(134, text.Get()).View(), u"00112233");
  else
    ExpectCardError([&] { card.DecryptSessionKey(134, text.Get()); }, static_cast<HRESULT>(0x80046F08),
                    msg::kCardError);
  EXPECT_EQ(KeyStatesHex(), StateBlock(idle134, active129, present150, present145));
}

INSTANTIATE_TEST_SUITE_P(Answers, GDDecipherBusyTest,
                         ::testing::Values(BusyCase{"NineBusy", 9, true}, BusyCase{"TenBusy", 10, false}),
                         RowName());

// Nothing is scripted, so the refusals must come before card traffic. 192 digits are the 96 bytes
// of the longest key; 193 is the first length above that.
TEST_F(GDKeysTest, CryptogramAndSignatureTextsAreCheckedBeforeTheCard) {
  const Bstr tooLong(std::u16string(193, u'1'));
  ExpectCardError([&] { card.DecryptSessionKey(134, nullptr); }, E_INVALIDARG);
  ExpectCardError([&] { card.DecryptSessionKey(134, tooLong.Get()); }, E_INVALIDARG);
  ExpectCardError([&] { card.VerifySignature(145, Bstr(u"00").Get(), nullptr); }, E_INVALIDARG);
  ExpectCardError([&] { card.VerifySignature(145, Bstr(u"00").Get(), tooLong.Get()); }, E_INVALIDARG);
}

struct SignCase {
  const char* name;
  LONG versionByte;
  const char16_t* mode;
  const char* mse;
};

class GDSignTest : public GDKeysTest, public ::testing::WithParamInterface<SignCase> {};

// Key 129 is already active, so no state is written around the signature. The digest goes in
// first, then the signature is requested, and a busy answer to that request is repeated as for
// deciphering.
TEST_P(GDSignTest, EnvironmentFollowsVersionByteAndMode) {
  const SignCase& c = GetParam();
  Seam(card).VersionByte() = c.versionByte;
  card.SetSignatureMode(Bstr(c.mode).Get());
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  const std::string digest = Hex(Modulus(20, 0x40));
  Script()
      .Expect(c.mse, "")
      .Expect("002A908114" + digest, "")
      .Expect("002A9E9A00", "", 0x6F08)
      .Expect("002A9E9A00", "5167");
  EXPECT_EQ(card.SignMessageDigest(129, Bstr(std::u16string(digest.begin(), digest.end())).Get()).View(),
            u"5167");
}

// The longer form, with 80 01 25 added and the length raised from 6 to 9, needs both version byte
// 35 and the ISO 9796 mode. Lacking either one gives the short form.
INSTANTIATE_TEST_SUITE_P(
    Forms, GDSignTest,
    ::testing::Values(SignCase{"Version35Iso9796", 35, u"iso9796", "002241B609840181830181800125"},
                      SignCase{"Version34Iso9796", 34, u"ISO9796", "002241B606840181830181"},
                      SignCase{"Version35OtherMode", 35, u"PKCS1", "002241B606840181830181"}),
    RowName());

// Mixed case in the answer must survive, so the text may not be converted to bytes and back.
TEST_F(GDKeysTest, SignatureGoesToTheHostAsTheCardSpeltIt) {
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  const std::string digest = Hex(Modulus(20, 0x40));
  Script()
      .Expect("002241B606840181830181", "")
      .Expect("002A908114" + digest, "")
      .Expect("002A9E9A00", "5a6B0c");
  EXPECT_EQ(card.SignMessageDigest(129, Bstr(std::u16string(digest.begin(), digest.end())).Get()).View(),
            u"5a6B0c");
}

// Selecting the key fails with 6A88 after it was activated, so the old state must be put back
// before the error reaches the caller.
TEST_F(GDKeysTest, GuardRestoresTheStateWhenTheOperationFailsAndSwallowsTheRestoreError) {
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  const std::string activeBlock =
      StateBlock(StateEntry(16, 'V', "001", "002"), active129, present150, present145);
  const std::string idleBlock = StateBlock(idle134, active129, present150, present145);
  const Bstr cryptogram(u"1234");
  ExpectWriteProtection();
  Script()
      .Expect("00D6910120" + activeBlock, "")
      .Expect("002241B806840186830186", "", 0x6A88)
      .Expect("00D6910120" + idleBlock, "");
  ExpectCardError([&] { card.DecryptSessionKey(134, cryptogram.Get()); }, static_cast<HRESULT>(0x80046A88));

  // Now the restoring write fails as well. The caller still gets 6A88, the reason the operation
  // failed, and not 6581. The block in memory goes back to idle although the card refused the
  // write.
  Script()
      .Expect("00D6910120" + activeBlock, "")
      .Expect("002241B806840186830186", "", 0x6A88)
      .Expect("00D6910120" + idleBlock, "", 0x6581);
  ExpectCardError([&] { card.DecryptSessionKey(134, cryptogram.Get()); }, static_cast<HRESULT>(0x80046A88));
  EXPECT_EQ(KeyStatesHex(), idleBlock);
}

TEST_F(GDKeysTest, GuardRestoresOnAnyExitAndLeavesAnActiveKeyAlone) {
  SetKeyStates(StateBlock(idle134, active129, present150, present145));
  const std::string idleBlock = StateBlock(idle134, active129, present150, present145);
  ExpectWriteProtection();
  Script()
      .Expect("00D6910120" + StateBlock(StateEntry(16, 'V', "001", "002"), active129, present150, present145),
              "")
      .Expect("00D6910120" + idleBlock, "");
  // The guard's destructor runs while the exception unwinds, so code that uses the guard needs no
  // handler of its own to restore the key.
  EXPECT_THROW(
      {
        KeyStateGuard guard(card, 134);
        throw std::runtime_error("operation failed");
      },
      std::runtime_error);
  EXPECT_EQ(KeyStatesHex(), idleBlock);

  { KeyStateGuard untouched(card, 129); }

  // An activation the card refuses leaves the block as it was, with nothing to restore.
  Script().Expect("00D6910120" +
                      StateBlock(StateEntry(16, 'V', "001", "002"), active129, present150, present145),
                  "", 0x6581);
  // The constructor throws here, so the object never exists and no destructor runs; a restoring
  // write would be outside the script.
  ExpectCardError([&] { KeyStateGuard refused(card, 134); }, static_cast<HRESULT>(0x80046581));
  EXPECT_EQ(KeyStatesHex(), idleBlock);
}

// A 768-bit key made here, so the software operations can be checked with its private half.
class GDSoftwareKeyTest : public GDKeysTest {
protected:
  // EVP_PKEY_get_bn_param allocates a number when it is given a null pointer, and the members then
  // take ownership.
  void SetUp() override {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(768), EVP_PKEY_free);
    ASSERT_TRUE(key);
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    modulus_.reset(n);
    exponent_.reset(d);
    // Written at a fixed width of 96 bytes, the form in which the card object keeps a bank
    // modulus.
    ASSERT_EQ(BN_bn2binpad(n, Seam(card).BankCipherModulus().data(), 96), 96);
    // Both bank keys share one modulus, so a single private exponent serves the encryption and the
    // signature test.
    Seam(card).BankSignatureModulus() = Seam(card).BankCipherModulus();
  }
  // Raises the input to the private exponent: this deciphers what the card object encrypted, or
  // signs as the bank would. The result is filled with zeros on the left to 96 bytes.
  crypto::Bytes Private(const crypto::Bytes& input) const {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> x(
        BN_bin2bn(input.data(), static_cast<int>(input.size()), nullptr), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    BN_mod_exp(x.get(), x.get(), exponent_.get(), modulus_.get(), context.get());
    crypto::Bytes out(96);
    BN_bn2binpad(x.get(), out.data(), 96);
    return out;
  }

  std::unique_ptr<BIGNUM, decltype(&BN_free)> modulus_{nullptr, BN_free};
  // BN_clear_free wipes the private exponent before releasing it.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent_{nullptr, BN_clear_free};
};

TEST_F(GDSoftwareKeyTest, SessionKeyIsEncryptedRightAlignedWithoutPadding) {
  const crypto::Bytes sessionKey = Modulus(16, 0x30);
  const Bstr cryptogram = card.EncryptSessionKey(150, Bstr(crypto::BytesToHexW(sessionKey)).Get());
  // 192 digits are the full 96 bytes, so a cryptogram with leading zeros may not come out shorter.
  ASSERT_EQ(cryptogram.Length(), 192u);
  // 80 zero bytes and the 16 of the session key fill the 96-byte block.
  crypto::Bytes block(80, 0x00);
  block.insert(block.end(), sessionKey.begin(), sessionKey.end());
  EXPECT_EQ(Hex(Private(crypto::HexToBytes(cryptogram.View(), 96))), Hex(block));
}

// This fixture loads no bank key, and a modulus of zeros has to be caught before it is used for
// arithmetic.
TEST_F(GDKeysTest, ZeroBankModulusIsAMissingKey) {
  const Bstr sessionKey(std::u16string(32, u'1'));
  ExpectCardError([&] { card.EncryptSessionKey(150, sessionKey.Get()); }, E_UNEXPECTED, msg::kKeyMissing);
}

TEST_F(GDSoftwareKeyTest, Iso9796SignatureOfTheBankVerifies) {
  // The representative is built for one bit less than the modulus, 767 of 768 bits, so its value
  // stays below the modulus and the private operation can be undone.
  const crypto::Bytes digest = Modulus(20, 0x61);
  const crypto::Bytes representative = crypto::Iso9796Representative(
      digest.data(), 96, static_cast<std::size_t>(BN_num_bits(modulus_.get())) - 1);
  const Bstr signature(crypto::BytesToHexW(Private(representative)));
  EXPECT_TRUE(card.VerifySignature(145, Bstr(crypto::BytesToHexW(digest)).Get(), signature.Get()));
  // These bytes start at 62 instead of 61, so each one differs. A signature that does not match
  // gives false, not an exception.
  const Bstr otherDigest(crypto::BytesToHexW(Modulus(20, 0x62)));
  EXPECT_FALSE(card.VerifySignature(145, otherDigest.Get(), signature.Get()));
}

} // namespace
} // namespace zev::test
