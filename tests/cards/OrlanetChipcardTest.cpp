/*
 * Runs the Orlanet card class against a scripted terminal: a test queues the expected commands in
 * hex with their answers, calls the card object and checks its result or error. The object gathers
 * state in steps. VerifyPin reads the key information and the certificates, SelectContact reads a
 * contact record, and LoadKeys combines these with the bank's moduli from the card. The fixture's
 * helpers queue the commands of these steps and are called in that order where a test needs them
 * all. Tests of refused input also look at the list of sent commands, to show that the refusal
 * came before the card was touched.
 */
#include "cards/OrlanetChipcard.h"

#include <gtest/gtest.h>

#include "cards/ChipcardTestAccess.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <zev/zevsecurity.h>

#include "crypto/HexCodec.h"
#include "crypto/PublicKeyOps.h"
#include "support/ExpectedErrors.h"
#include "support/OrlanetImages.h"
#include "support/ScriptedChannel.h"
#include "support/TestRsaKey.h"

namespace zev::cards {
namespace {

using cards::Contact;
using crypto::Bytes;
using crypto::BytesToHex;
using test::CatchCardError;
using namespace test::orlanet;

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i)
    result += text;
  return result;
}

// The default format pads to two upper-case digits, the spelling used in the scripted commands: 1
// becomes "01" and 0x96 becomes "96". The result is cut to fit the 16-byte buffer.
std::string Hex2(unsigned value, const char* format = "%02X") {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::u16string Text(const Bstr& b) {
  return std::u16string(b.View());
}

class OrlanetChipcardTest : public testing::Test {
protected:
  test::ScriptedTerminal& Script() { return channel.Script(); }

  // Queues what a successful PIN check sets off: the key information, the application, then the
  // first four bytes of the two certificate files. Four FF bytes stand for an absent certificate,
  // so no further reads follow. The second answer is in lower case, so hex digits of either case
  // have to be understood.
  void ExpectAfterVerify(const std::string& keyInformation = KeyInformation()) {
    Script()
        .Expect("00B0910000", keyInformation)
        .Expect(kSelectApplication, "")
        .Expect("00A4000C02C001", "")
        .Expect("00B0000004", "FFFFFFFF")
        .Expect("00A4000C02C301", "")
        .Expect("00B0000004", "ffffffff");
  }

  // Brings the card past the PIN with no certificates present. A failed ASSERT ends this helper
  // but not the calling test.
  void VerifyTypedPin() {
    Script().Expect("0020001008241234FFFFFFFFFF", "");
    ExpectAfterVerify();
    Bstr pin(u"1234");
    ASSERT_TRUE(card.VerifyPin(pin.Get(), false));
  }

  // The contact index is the record number in P1, so index 3 sends 00B2039400. PutOnContact
  // follows because LoadKeys below derives its expected commands from ContactIndex.
  void SelectRecord(LONG index, const Bytes& record) {
    Script().Expect("00B2" + Hex2(static_cast<unsigned>(index)) + "9400", BytesToHex(record));
    card.SelectContact(index);
    test::PutOnContact(card, index);
  }

  // The contact must be set before this call. Its index is added to 0x90 for the bank's signature
  // key and to 0x95 for its encipherment key: contact 1 asks for 91 and 96, contact 2 for 92 and
  // 97. The signature key is asked for first.
  void LoadKeys(const Bytes& signatureModulus, const Bytes& encipherModulus) {
    Script()
        .Expect("80F09C0001" + Hex2(0x90u + static_cast<unsigned>(card.ContactIndex())) + "00",
                PublicKeyAnswer(signatureModulus))
        .Expect("80F09C0001" + Hex2(0x95u + static_cast<unsigned>(card.ContactIndex())) + "00",
                PublicKeyAnswer(encipherModulus));
    card.LoadKeys();
  }

  // Must stay above card: members are constructed in this order and destroyed in reverse, and card
  // is built on the channel.
  test::ScriptedChannel channel;
  OrlanetChipcard card{channel};
};

// No command is scripted, so these values have to come from the object itself, before a PIN or a
// contact.
TEST_F(OrlanetChipcardTest, ConstructionState) {
  EXPECT_FALSE(card.CanChangePassphrase());
  EXPECT_EQ(Text(card.CustomerSystemStatus()), u"1");
  EXPECT_EQ(Text(card.SecurityProcedureVersion()), u"1");
  EXPECT_EQ(card.GetContactCapacity(), 5);
}

struct PinCase {
  const char* name;
  const char16_t* pin;
  const char* command;
};

class OrlanetTypedPinTest : public OrlanetChipcardTest, public testing::WithParamInterface<PinCase> {};

TEST_P(OrlanetTypedPinTest, SendsAFormat2PinBlockThenReadsKeysAndCertificates) {
  Script().Expect(GetParam().command, "");
  ExpectAfterVerify();
  Bstr pin(GetParam().pin);
  EXPECT_TRUE(card.VerifyPin(pin.Get(), false));
  // No contact has been selected yet, so the numbers and versions of the two user keys must
  // already be known from the PIN sequence.
  EXPECT_EQ(card.KeyRecordFor(134)->Number, 4);
  EXPECT_EQ(card.KeyRecordFor(134)->Version, 2);
  EXPECT_EQ(card.KeyRecordFor(129)->Number, 7);
  EXPECT_EQ(card.KeyRecordFor(129)->Version, 1);
}

// The eight-byte block starts with the nibble 2 and the number of digits, then the digits, then F
// as filler. For 90125 that is 25 90 12 5F and four FF bytes: with an odd count the last digit
// shares its byte with an F. An empty PIN is sent as length 0, not refused.
INSTANTIATE_TEST_SUITE_P(Pins, OrlanetTypedPinTest,
                         testing::Values(PinCase{"FourDigits", u"1234", "0020001008241234FFFFFFFFFF"},
                                         PinCase{"FiveDigits", u"90125", "00200010082590125FFFFFFFFF"},
                                         PinCase{"EightDigits", u"12345678", "00200010082812345678FFFFFF"},
                                         PinCase{"Empty", u"", "002000100820FFFFFFFFFFFFFF"}),
                         [](const testing::TestParamInfo<PinCase>& row) { return row.param.name; });

TEST_F(OrlanetChipcardTest, RefusesPinsThatAreNoBlockOfAtMostEightDigitsBeforeSendingAnything) {
  // The rows are nine digits, a letter, a blank, and a full-width digit one followed by 234. The
  // last shows that digits outside ASCII do not count, though the text has a fitting length.
  for (const char16_t* text : {u"123456789", u"12a4", u"12 4", u"\uff11234"}) {
    Bstr pin(text);
    auto caught = CatchCardError([&] { card.VerifyPin(pin.Get(), false); });
    EXPECT_EQ(caught.code, E_INVALIDARG);
    EXPECT_EQ(caught.description, test::kMessage6);
  }
  EXPECT_TRUE(Script().Commands().empty());
}

// The last hex digit of a 63Cx status is the number of tries left. The error code is 0x80040000
// plus the status, so 63C2 gives 0x800463C2 and a message ending in 2. Nothing else is queued,
// because a refused PIN ends the sequence.
TEST_F(OrlanetChipcardTest, WrongPinReportsTheTriesLeft) {
  Script().Expect("0020001008241234FFFFFFFFFF", "", 0x63C2);
  Bstr pin(u"1234");
  auto caught = CatchCardError([&] { card.VerifyPin(pin.Get(), false); });
  EXPECT_EQ(caught.code, static_cast<HRESULT>(0x800463C2));
  EXPECT_EQ(caught.description, std::u16string(test::kMessage12Prefix) + u"2");
}

// The reader gets a template without digits, under P2 09 where a typed PIN uses 10. After 9000 the
// same reads follow as for a typed PIN.
TEST_F(OrlanetChipcardTest, KeypadVerifyUsesTheReaderAndGoesOnAfter9000) {
  Script().EnablePinPad();
  Script().ExpectSecureVerify("002000900826FFFFFFFFFFFFFF", 7, 0, 0, 0x9000);
  ExpectAfterVerify();
  EXPECT_TRUE(card.VerifyPin(nullptr, true));
}

// Plain card statuses map as for a typed PIN. The values with bit 16 set lie outside the two
// status bytes of a card and are handled apart: 0x16400 becomes a timeout error.
TEST_F(OrlanetChipcardTest, KeypadOutcomes) {
  struct {
    const char* name;
    LONG status;
    HRESULT code;
    std::u16string description;
  } cases[] = {
      {"Timeout", 0x16400, RPC_E_TIMEOUT, test::kMessage13},
      {"WrongPin", 0x63C1, static_cast<HRESULT>(0x800463C1), std::u16string(test::kMessage12Prefix) + u"1"},
      {"Blocked", 0x6983, static_cast<HRESULT>(0x80046983), test::kMessage8},
  };
  Script().EnablePinPad();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script().ExpectSecureVerify("002000900826FFFFFFFFFFFFFF", 7, 0, 0, c.status);
    auto caught = CatchCardError([&] { card.VerifyPin(nullptr, true); });
    EXPECT_EQ(caught.code, c.code);
    EXPECT_EQ(caught.description, c.description);
  }
  // 0x16401 is the one outcome here that is reported as false and not as an exception, so callers
  // must look at the return value as well.
  Script().ExpectSecureVerify("002000900826FFFFFFFFFFFFFF", 7, 0, 0, 0x16401);
  EXPECT_FALSE(card.VerifyPin(nullptr, true));
  // The keypad checks are not listed among the commands. An empty list shows that no key
  // information or certificate was read after any of the four outcomes.
  EXPECT_TRUE(Script().Commands().empty());
}

TEST_F(OrlanetChipcardTest, KeypadVerifyWithoutPinPadInterfaceFails) {
  auto caught = CatchCardError([&] { card.VerifyPin(nullptr, true); });
  EXPECT_EQ(caught.code, E_NOINTERFACE);
}

TEST_F(OrlanetChipcardTest, KeyInformationShorterThan33BytesIsACardError) {
  // 32 bytes are one fewer than the minimum. No select is queued behind the answer, since the
  // sequence must end there.
  Script().Expect("0020001008241234FFFFFFFFFF", "").Expect("00B0910000", KeyInformation(32));
  Bstr pin(u"1234");
  auto caught = CatchCardError([&] { card.VerifyPin(pin.Get(), false); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage3);
}

// The header 3082012C announces 0x012C = 300 bytes after its own four. They are read as 127 + 127
// + 46, at offsets 4, 4 + 127 = 0x0083 and 4 + 254 = 0x0102, the last with length 0x2E. The data
// counts up and wraps at 256, so a chunk put in the wrong place would show.
TEST_F(OrlanetChipcardTest, CertificateIsReadInChunksOf127AndMakesTheKeyActive) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i);
  Script()
      .Expect("0020001008241234FFFFFFFFFF", "")
      .Expect("00B0910000", KeyInformation())
      .Expect(kSelectApplication, "")
      .Expect("00A4000C02C001", "")
      .Expect("00B0000004", "3082012C")
      .Expect("00B000047F", BytesToHex(Bytes(data.begin(), data.begin() + 127)))
      .Expect("00B000837F", BytesToHex(Bytes(data.begin() + 127, data.begin() + 254)))
      .Expect("00B001022E", BytesToHex(Bytes(data.begin() + 254, data.end())))
      .Expect("00A4000C02C301", "")
      .Expect("00B0000004", "FFFFFFFF");
  Bstr pin(u"1234");
  ASSERT_TRUE(card.VerifyPin(pin.Get(), false));

  test::CidOf(card) = Bstr(u"0000USER10");
  SelectRecord(1, Record());
  LoadKeys(Bytes(96, 0x11), Bytes(96, 0x22));
  // The default record gives key 129 state 8 when there is no certificate, as
  // LoadKeysReadsStatesNumbersAndBankModuli shows; the certificate raises it to 16. The
  // certificate text includes the four header bytes, and key 134, whose file answered FF, has
  // none.
  EXPECT_EQ(card.KeyRecordFor(129)->CertificateType, 3);
  EXPECT_EQ(card.KeyRecordFor(129)->State, 16);
  EXPECT_EQ(Text(card.ReadKeyCertificate(129)), u"3082012C" + crypto::BytesToHexW(data));
  EXPECT_EQ(card.KeyRecordFor(134)->CertificateType, 0);
  EXPECT_TRUE(card.ReadKeyCertificate(134).Empty());
}

TEST_F(OrlanetChipcardTest, ShortCertificateChunkIsACardError) {
  // The header announces 0x0010 = 16 bytes, but the read brings two. The short answer must count
  // as an error and not as the end of the certificate.
  Script()
      .Expect("0020001008241234FFFFFFFFFF", "")
      .Expect("00B0910000", KeyInformation())
      .Expect(kSelectApplication, "")
      .Expect("00A4000C02C001", "")
      .Expect("00B0000004", "30820010")
      .Expect("00B0000410", "0102");
  Bstr pin(u"1234");
  auto caught = CatchCardError([&] { card.VerifyPin(pin.Get(), false); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage3);
}

// READ BINARY has 15 bits for the offset, because the top bit of P1 marks a short file identifier.
// The header announces 0x7FFD bytes, so with four header bytes in front the last one would lie at
// 0x8000, one past the highest offset 0x7FFF.
TEST_F(OrlanetChipcardTest, CertificateBeyondTheReadBinaryOffsetsIsACardErrorBeforeItIsRead) {
  Script()
      .Expect("0020001008241234FFFFFFFFFF", "")
      .Expect("00B0910000", KeyInformation())
      .Expect(kSelectApplication, "")
      .Expect("00A4000C02C001", "")
      .Expect("00B0000004", "30827FFD");
  Bstr pin(u"1234");
  auto caught = CatchCardError([&] { card.VerifyPin(pin.Get(), false); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage3);
  // The header was read and the script is used up; no data read was queued, so the length must be
  // judged from the header alone.
  EXPECT_TRUE(Script().VerifyAllConsumed());
}

// One row of raw record bytes and the texts they must become. The service sits in byte 63 of the
// record, the two suffix bytes in 92 and 93, as the writing test further down shows.
struct CodingCase {
  const char* name;
  std::uint8_t service, suffix0, suffix1;
  std::u16string expectedService, expectedSuffix;
};

class OrlanetRecordCodingTest : public OrlanetChipcardTest, public testing::WithParamInterface<CodingCase> {};

TEST_P(OrlanetRecordCodingTest, DecodesServiceAndSuffix) {
  const CodingCase& c = GetParam();
  SelectRecord(1, Record(c.service, c.suffix0, c.suffix1));
  EXPECT_EQ(Text(card.CurrentContact().CommunicationsService), c.expectedService);
  EXPECT_EQ(Text(card.CurrentContact().CommunicationsAddressSuffix), c.expectedSuffix);
}

// Service 2 reads the suffix as a port, high byte first: 0x0B * 256 + 0xB8 = 3000. Service 1 reads
// it as two characters. Only the low nibble of the service counts, so 0x12 is 2. Service 0 is
// reported as 2 but loses its suffix. Two blanks, two '0' characters and zero mean no port,
// although 0x3030 would be a valid number.
INSTANTIATE_TEST_SUITE_P(Codings, OrlanetRecordCodingTest,
                         testing::Values(CodingCase{"TcpPort3000", 0x02, 0x0B, 0xB8, u"2", u"3000"},
                                         CodingCase{"TextSuffix", 0x01, '0', '1', u"1", u"01"},
                                         CodingCase{"ZeroServiceIsTcpWithoutSuffix", 0x00, 0x0B, 0xB8, u"2",
                                                    u""},
                                         CodingCase{"HighNibbleIgnored", 0x12, 0x0B, 0xB8, u"2", u"3000"},
                                         CodingCase{"BlankPort", 0x02, 0x20, 0x20, u"2", u""},
                                         CodingCase{"DigitZeroPort", 0x02, 0x30, 0x30, u"2", u""},
                                         CodingCase{"ZeroPort", 0x02, 0x00, 0x00, u"2", u""},
                                         CodingCase{"OtherServiceHasNoSuffix", 0x03, 'A', 'B', u"3", u""}),
                         [](const testing::TestParamInfo<CodingCase>& row) { return row.param.name; });

TEST_F(OrlanetChipcardTest, SelectContactDecodesTheTextFields) {
  SelectRecord(3, Record());
  EXPECT_EQ(Text(card.CurrentContact().CountryCode), u"280");
  EXPECT_EQ(Text(card.CurrentContact().BankCode), u"12030000");
  EXPECT_EQ(Text(card.CurrentContact().UserID), u"USER1");
  EXPECT_EQ(Text(card.CurrentContact().CommunicationsAddress), u"hbci.example.de");
  EXPECT_EQ(Text(card.CurrentContact().BankUserID), u"BANKUSER");
  EXPECT_EQ(Text(card.CurrentContact().CustomerID), u"CUSTOMER7");
}

// An erased record holds FF where state codes would be. LoadKeys must accept that, unlike the
// unknown code 0x33 in UnknownStateByteIsACardError, and the user keys still get states from the
// key information read with the PIN.
TEST_F(OrlanetChipcardTest, ErasedRecordEmptiesTheContactButKeepsKeyStatesReadable) {
  VerifyTypedPin();
  SelectRecord(2, Bytes(200, 0xFF));
  for (const Bstr* text :
       {&card.CurrentContact().CountryCode, &card.CurrentContact().BankCode, &card.CurrentContact().UserID,
        &card.CurrentContact().CustomerID, &card.CurrentContact().BankUserID,
        &card.CurrentContact().CommunicationsService, &card.CurrentContact().CommunicationsAddress,
        &card.CurrentContact().CommunicationsAddressSuffix})
    EXPECT_TRUE(text->Empty());
  // Empty moduli: the bank keys then end up in state 8 with number and version 0.
  LoadKeys(Bytes(), Bytes());
  EXPECT_EQ(card.KeyRecordFor(129)->State, 8); // key-information byte 0x08
  EXPECT_EQ(card.KeyRecordFor(134)->State, 7);
  EXPECT_EQ(card.KeyRecordFor(145)->State, 8);
  EXPECT_EQ(card.KeyRecordFor(150)->State, 8);
  EXPECT_EQ(card.KeyRecordFor(145)->Number, 0);
  EXPECT_EQ(card.KeyRecordFor(150)->Version, 0);
}

TEST_F(OrlanetChipcardTest, RecordSizeMustBeBetween200And256Bytes) {
  // One byte below the minimum, one above the maximum, and an empty answer.
  for (std::size_t size : {199u, 257u, 0u}) {
    SCOPED_TRACE(size);
    Script().Expect("00B2019400", BytesToHex(Bytes(size, 0x20)));
    auto caught = CatchCardError([&] { card.SelectContact(1); });
    EXPECT_EQ(caught.code, E_FAIL);
    EXPECT_EQ(caught.description, test::kMessage3);
  }
  // Seven hex digits do not make whole bytes, so the answer is refused before its size matters.
  Script().Expect("00B2019400", "0102030");
  EXPECT_EQ(CatchCardError([&] { card.SelectContact(1); }).code, E_FAIL);
}

// The record goes back in the size in which it was read. 256 does not fit into a one-byte length,
// so the command carries 00 0100 in front of the data, where a 200-byte record has the single byte
// C8.
TEST_F(OrlanetChipcardTest, FullSizeRecordIsWrittenBackWithAnExtendedLength) {
  Bytes record = Record(0x02, 0x0B, 0xB8, 256);
  SelectRecord(1, record);
  Script().Expect("00DC0194000100" + BytesToHex(Bytes(256, 0xFF)), "");
  card.EraseContact();
}

TEST_F(OrlanetChipcardTest, ContactIndexOutsideTheFiveRecordsIsRefused) {
  // Zero is left out on purpose: it can be selected, as
  // ContactIndexZeroHasNoKeysAndNoRecordToWrite does, but allows no writing.
  for (LONG index : {6L, -1L, 0x12L})
    EXPECT_EQ(CatchCardError([&] { card.SelectContact(index); }).code, E_INVALIDARG);
  EXPECT_TRUE(Script().Commands().empty());
}

TEST_F(OrlanetChipcardTest, StoreContactEncodesServiceAndSuffix) {
  // Each row starts from a record with the other service and the suffix XY, so the expected bytes
  // cannot simply be left over from reading.
  struct {
    const char* name;
    std::uint8_t readService;
    const char16_t* service;
    const char16_t* suffix;
    std::uint8_t byte63, byte92, byte93;
  } cases[] = {
      {"TcpWithPort", 0x01, u"2", u"3000", 0x02, 0x0B, 0xB8},
      {"TextSuffix", 0x02, u"1", u"01", 0x01, '0', '1'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = Record(c.readService, 'X', 'Y');
    SelectRecord(1, record);
    test::ContactOf(card).CommunicationsService = Bstr(c.service);
    test::ContactOf(card).CommunicationsAddressSuffix = Bstr(c.suffix);
    // The expected command is the record as read with these three bytes replaced. All other bytes
    // must go back unchanged.
    record[63] = c.byte63;
    record[92] = c.byte92;
    record[93] = c.byte93;
    Script().Expect("00DC0194C8" + BytesToHex(record), "");
    card.StoreContact(card.CurrentContact());
  }
}

TEST_F(OrlanetChipcardTest, StoreContactBlankPadsChangedTexts) {
  Bytes record = Record();
  SelectRecord(1, record);
  test::ContactOf(card).BankCode = Bstr(u"100");
  test::ContactOf(card).CustomerID = Bstr();
  // Eight characters, to cover the old bank code 12030000 completely. Without the blanks, digits
  // of the old value would remain behind the new 100.
  Put(record, 3, "100     ");
  // An emptied text becomes blanks too, nine of them over CUSTOMER7, and not zero bytes or FF.
  Put(record, 170, "         ");
  Script().Expect("00DC0194C8" + BytesToHex(record), "");
  card.StoreContact(card.CurrentContact());
}

TEST_F(OrlanetChipcardTest, TextsLongerThanTheirFieldAreRefusedBeforeAnythingIsWritten) {
  // Pointers to members let one loop set a different field per row. The bank code has 31
  // characters for 30 places, the address 29 for 28, and 70000 is above the highest port, 65535.
  struct {
    const char* name;
    Bstr Contact::*field;
    const char16_t* value;
  } cases[] = {
      {"CountryCode", &Contact::CountryCode, u"2800"},
      {"BankCode", &Contact::BankCode, u"1234567890123456789012345678901"},
      {"Address", &Contact::CommunicationsAddress, u"12345678901234567890123456789"},
      {"PortAbove16Bits", &Contact::CommunicationsAddressSuffix, u"70000"},
  };
  SelectRecord(1, Record());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row, so a refused value does not spoil the next one.
    Contact contact = card.CurrentContact();
    contact.*c.field = Bstr(c.value);
    EXPECT_EQ(CatchCardError([&] { card.StoreContact(contact); }).code, DISP_E_OVERFLOW);
  }
  // The one command is the read in SelectRecord.
  EXPECT_EQ(Script().Commands().size(), 1u);
}

// A character is stored as one byte with its code: U+00E4 and U+00FF become E4 and FF, the highest
// possible. The euro sign, U+20AC, has no such byte and is refused instead of being cut or
// replaced.
TEST_F(OrlanetChipcardTest, TextsWithCharactersAboveFFAreRefusedBeforeAnythingIsWritten) {
  SelectRecord(1, Record());
  test::ContactOf(card).UserID = Bstr(u"\u20acuro");
  EXPECT_EQ(CatchCardError([&] { card.StoreContact(card.CurrentContact()); }).code, E_INVALIDARG);
  test::ContactOf(card).UserID = Bstr(u"\u00e4\u00ff");
  Bytes record = Record();
  Put(record, 33, "\xe4\xff   ");
  Script().Expect("00DC0194C8" + BytesToHex(record), "");
  card.StoreContact(card.CurrentContact());
  EXPECT_TRUE(Script().VerifyAllConsumed());
}

// The card object keeps a copy of the record from which later writes are built. If a refused write
// changed that copy, the next successful one would carry the refused bytes to the card. The test
// has a store, an erase and an activation refused, then checks one accepted write.
TEST_F(OrlanetChipcardTest, RefusedWritesDoNotRideAlongWithTheNextOne) {
  Bytes record = Record();
  SelectRecord(1, record);
  Contact changed = card.CurrentContact();
  changed.BankCode = Bstr(u"999");
  Bytes refused = record;
  Put(refused, 3, "999     ");
  Script().Expect("00DC0194C8" + BytesToHex(refused), "", 0x6581);
  EXPECT_EQ(CatchCardError([&] { card.StoreContact(changed); }).code, static_cast<HRESULT>(0x80046581));
  // The object keeps what the card holds.
  EXPECT_EQ(Text(card.CurrentContact().BankCode), u"12030000");
  Script().Expect("00DC0194C8" + Repeat("FF", 200), "", 0x6581);
  EXPECT_EQ(CatchCardError([&] { card.EraseContact(); }).code, static_cast<HRESULT>(0x80046581));

  // A refused activation keeps the key's state; the next write carries only its own change.
  Bytes activated = record;
  // Byte 154 holds the state of key 129, and 0x10 = 16 is the active state.
  activated[154] = 0x10;
  Script().Expect("00DC0194C8" + BytesToHex(activated), "", 0x6581);
  EXPECT_EQ(CatchCardError([&] { card.ActivateKey(129); }).code, static_cast<HRESULT>(0x80046581));
  EXPECT_EQ(card.KeyRecordFor(129)->State, 8);

  *card.KeyRecordFor(145) = KeyRecord{8, 12, 3, 0};
  // Set in record, not in activated, so byte 154 is still the old one. Number 12 and version 3 are
  // what the default record already holds, which leaves byte 155 as the sole difference.
  record[155] = 0x08;
  Script().Expect("00DC0194C8" + BytesToHex(record), "");
  card.StoreKeyState(145);
  EXPECT_TRUE(Script().VerifyAllConsumed());
}

// Index 0 can be read but belongs to no contact, so there is no key or record number to build a
// command from. The modulus has the full 96 bytes, so the import can be refused for the index
// alone.
TEST_F(OrlanetChipcardTest, ContactIndexZeroHasNoKeysAndNoRecordToWrite) {
  SelectRecord(0, Record());
  Bstr modulus(crypto::BytesToHexW(Bytes(96, 0x5A)));
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"LoadKeys", [&] { card.LoadKeys(); }},
      {"StoreContact", [&] { card.StoreContact(card.CurrentContact()); }},
      {"EraseContact", [&] { card.EraseContact(); }},
      {"StoreKeyState", [&] { card.StoreKeyState(150); }},
      {"ImportPublicKey", [&] { card.ImportPublicKey(150, modulus.Get()); }},
  };
  // SelectRecord has already sent a command, so the test compares counts and does not ask for an
  // empty list.
  const std::size_t sent = Script().Commands().size();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CatchCardError(call).code, E_INVALIDARG);
  }
  EXPECT_EQ(Script().Commands().size(), sent);
}

TEST_F(OrlanetChipcardTest, EraseWritesARecordOfFF) {
  SelectRecord(4, Record());
  Script().Expect("00DC0494C8" + Repeat("FF", 200), "");
  card.EraseContact();
}

// The records are read upwards from 1, and the search ends at the first with service 2. The erased
// record 1 is passed over without an error, and records 4 and 5 are not asked for. The record
// found stays loaded as the current contact.
TEST_F(OrlanetChipcardTest, DefaultContactIsTheFirstRecordWithService2) {
  Script()
      .Expect("00B2019400", BytesToHex(Bytes(200, 0xFF)))
      .Expect("00B2029400", BytesToHex(Record(0x01, '0', '1')))
      .Expect("00B2039400", BytesToHex(Record(0x02)));
  EXPECT_EQ(card.GetDefaultContactIndex(), 3);
  EXPECT_EQ(Text(card.CurrentContact().CommunicationsAddressSuffix), u"3000");
}

// All five records must be read before the card counts as not personalised.
TEST_F(OrlanetChipcardTest, NoRecordWithService2MeansNotPersonalised) {
  for (int i = 1; i <= 5; ++i)
    Script().Expect("00B20" + std::to_string(i) + "9400", BytesToHex(Record(0x01)));
  auto caught = CatchCardError([&] { card.GetDefaultContactIndex(); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage7);
}

// User keys are 129 and 134, bank keys 145 and 150. The states come from the key information and
// the record, the bank's numbers and versions from the record, and the moduli from two commands
// for contact 1.
TEST_F(OrlanetChipcardTest, LoadKeysReadsStatesNumbersAndBankModuli) {
  VerifyTypedPin();
  SelectRecord(1, Record());
  Script()
      .Expect("80F09C00019100", PublicKeyAnswer({0x11, 0x22, 0x33, 0x44}, 0x08))
      .Expect("80F09C00019600", PublicKeyAnswer({0xAA, 0xBB}, 0x01));
  card.LoadKeys();
  EXPECT_EQ(card.KeyRecordFor(129)->State, 8);
  EXPECT_EQ(card.KeyRecordFor(134)->State, 16);
  const KeyRecord& bankSignature = *card.KeyRecordFor(145);
  EXPECT_EQ(bankSignature.State, 7);
  EXPECT_EQ(bankSignature.Number, 12);
  EXPECT_EQ(bankSignature.Version, 3);
  EXPECT_EQ(card.KeyRecordFor(150)->State, 8);
  EXPECT_EQ(card.KeyRecordFor(150)->Number, 4);
  EXPECT_EQ(card.KeyRecordFor(150)->Version, 1);
  // Flag 0x08: the card keeps the modulus least significant byte first.
  EXPECT_EQ(Text(card.ReadKeyModulus(145)), std::u16string(184, u'0') + u"44332211");
  // Bank moduli are filled with zeros on the left to 96 bytes: 188 zeros and AABB make 192 digits.
  // With flag 0x01 the bytes keep their order.
  EXPECT_EQ(Text(card.ReadKeyModulus(150)), std::u16string(188, u'0') + u"AABB");
}

// User keys have the fixed references 01 and 06, so no contact is needed. Their modulus comes
// straight from the answer, reversed if flag 0x08 is set, and is not filled up with zeros as a
// bank modulus is.
TEST_F(OrlanetChipcardTest, ReadKeyModulusOfAUserKeyAsksTheCard) {
  Script().Expect("80F09C00010100", PublicKeyAnswer({0x01, 0x02, 0x03}, 0x08));
  EXPECT_EQ(Text(card.ReadKeyModulus(129)), u"030201");
  Script().Expect("80F09C00010600", PublicKeyAnswer({0x0A}));
  EXPECT_EQ(Text(card.ReadKeyModulus(134)), u"0A");
  EXPECT_EQ(CatchCardError([&] { card.ReadKeyModulus(142); }).code, E_INVALIDARG);
}

TEST_F(OrlanetChipcardTest, PublicKeyAnswerShorterThanItsLengthIsACardError) {
  Bytes answer(30, 0x00);
  // Byte 14 holds the length of the modulus. It claims 96 bytes in an answer of 30, and reading on
  // trust would run past the end. The second answer, two bytes long, does not even reach the
  // length byte.
  answer[14] = 96;
  Script().Expect("80F09C00010100", BytesToHex(answer));
  auto caught = CatchCardError([&] { card.ReadKeyModulus(129); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage3);
  Script().Expect("80F09C00010100", "0000");
  EXPECT_EQ(CatchCardError([&] { card.ReadKeyModulus(129); }).code, E_FAIL);
}

TEST_F(OrlanetChipcardTest, UnknownStateByteIsACardError) {
  VerifyTypedPin();
  Bytes record = Record();
  // Byte 163 holds the state of key 150. No key command is queued, so the bad code must be found
  // before the moduli are asked for.
  record[163] = 0x33;
  SelectRecord(1, record);
  auto caught = CatchCardError([&] { card.LoadKeys(); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage3);
}

// Three writes in a row on one record. Each accepted change stays in the object's copy, so the
// expected record grows from step to step.
TEST_F(OrlanetChipcardTest, StoreKeyStateWritesStateNumberAndVersion) {
  Bytes record = Record();
  SelectRecord(1, record);
  *card.KeyRecordFor(145) = KeyRecord{16, 27, 5, 0};
  record[155] = 0x10;
  // Number and version follow the state byte as three decimal digits each: 27 and 5 become
  // "027005" in bytes 156 to 161.
  Put(record, 156, "027005");
  Script().Expect("00DC0194C8" + BytesToHex(record), "");
  card.StoreKeyState(145);

  card.KeyRecordFor(134)->State = 8;
  // The code depends on the key: state 8 is written as 0x06 for user key 134, but as 0x08 for bank
  // key 145 in the test of refused writes.
  record[162] = 0x06;
  Script().Expect("00DC0194C8" + BytesToHex(record), "");
  card.StoreKeyState(134);

  record[154] = 0x10;
  Script().Expect("00DC0194C8" + BytesToHex(record), "");
  card.ActivateKey(129);
  EXPECT_EQ(card.KeyRecordFor(129)->State, 16);
}

// Each refusal has its own error code, and none of them sends a command; the single one counted at
// the end is the read of the record.
TEST_F(OrlanetChipcardTest, StoreKeyStateRefusals) {
  SelectRecord(1, Record());
  EXPECT_EQ(CatchCardError([&] { card.StoreKeyState(142); }).code, E_UNEXPECTED);
  EXPECT_EQ(CatchCardError([&] { card.ActivateKey(258); }).code, E_NOTIMPL);
  *card.KeyRecordFor(150) = KeyRecord{7, -100, 1, 0};
  // The number has three places in the record, and -100 needs four characters.
  EXPECT_EQ(CatchCardError([&] { card.StoreKeyState(150); }).code, DISP_E_OVERFLOW);
  *card.KeyRecordFor(150) = KeyRecord{5, 1, 1, 0};
  // State 5 has no code in the record, so it is reported like a malformed card and not written.
  auto caught = CatchCardError([&] { card.StoreKeyState(150); });
  EXPECT_EQ(caught.code, E_FAIL);
  EXPECT_EQ(caught.description, test::kMessage3);
  EXPECT_EQ(Script().Commands().size(), 1u);
}

// Key 150 on contact 2 has the reference 0x95 + 2 = 0x97, found in the first byte of the block and
// again in byte 19. The 20 bytes of header, 96 of modulus and 4 behind it are filled with zeros to
// 154 = 0x9A bytes. P1 and P2 give the place in the file, 01CF for this key.
TEST_F(OrlanetChipcardTest, BankKeyBlockForContact2Key150) {
  test::PutOnContact(card, 2);
  Bytes modulus(96);
  // Values run from C0 to FC and then repeat, so a reversed or shifted modulus would not match.
  for (std::size_t i = 0; i < modulus.size(); ++i)
    modulus[i] = static_cast<std::uint8_t>(0xC0 + i % 61);
  Bytes block = {0x97, 0x00, 0x8E, 0x8A, 0x0F, 0x80, 0x01, 0x02, 0x80, 0x8E,
                 0x08, 0x01, 0x01, 0x10, 96,   0x13, 0x04, 0x00, 32,   0x97};
  block.insert(block.end(), modulus.begin(), modulus.end());
  block.insert(block.end(), {0x00, 0x01, 0x00, 0x01});
  block.resize(154, 0x00);
  Script().Expect("00A4000002B300", "").Expect("00D601CF9A" + BytesToHex(block), "");
  // The leading zero bytes must be dropped: with them the value has 98 bytes, too many for the
  // block.
  Bstr hex(u"0000" + crypto::BytesToHexW(modulus));
  card.ImportPublicKey(150, hex.Get());
  // No further command is queued, so the object has to remember the modulus it has just written.
  EXPECT_EQ(Text(card.ReadKeyModulus(150)), crypto::BytesToHexW(modulus));
}

// Compared with the block above, the reference is 0x90 + 1 = 0x91 in both places, byte 7 is 08
// instead of 02, and the block goes to offset 0.
TEST_F(OrlanetChipcardTest, BankKeyBlockForContact1Key145) {
  test::PutOnContact(card, 1);
  Bytes modulus(96, 0x5A);
  Bytes block = {0x91, 0x00, 0x8E, 0x8A, 0x0F, 0x80, 0x01, 0x08, 0x80, 0x8E,
                 0x08, 0x01, 0x01, 0x10, 96,   0x13, 0x04, 0x00, 32,   0x91};
  block.insert(block.end(), modulus.begin(), modulus.end());
  block.insert(block.end(), {0x00, 0x01, 0x00, 0x01});
  block.resize(154, 0x00);
  Script().Expect("00A4000002B300", "").Expect("00D600019A" + BytesToHex(block), "");
  Bstr hex(crypto::BytesToHexW(modulus));
  card.ImportPublicKey(145, hex.Get());
}

TEST_F(OrlanetChipcardTest, ModulusLongerThanTheKeyBlockIsRefusedBeforeAnythingIsWritten) {
  test::PutOnContact(card, 1);
  // 97 bytes, the first of them not zero, so it cannot be shortened like the modulus with leading
  // zeros above. Check and import must agree on the refusal.
  Bstr tooLong(u"01" + crypto::BytesToHexW(Bytes(96, 0x5A)));
  for (const auto& call :
       std::initializer_list<std::function<void()>>{[&] { card.CheckPublicKey(150, tooLong.Get()); },
                                                    [&] { card.ImportPublicKey(150, tooLong.Get()); }}) {
    auto caught = CatchCardError(call);
    EXPECT_EQ(caught.code, E_FAIL);
    EXPECT_EQ(caught.description, test::kMessage3);
  }
  EXPECT_TRUE(Script().Commands().empty());
}

TEST_F(OrlanetChipcardTest, BankKeyShorterThanTheKindsKeysIsRefusedBeforeAnythingIsWritten) {
  test::PutOnContact(card, 1);
  // The third value has 96 bytes with its leading zero but only 95 that count. Length is measured
  // after leading zeros are dropped, so padding cannot make a short key acceptable.
  for (const std::u16string& tooShort : {crypto::BytesToHexW(Bytes(95, 0x5A)), std::u16string(u"11"),
                                         u"00" + crypto::BytesToHexW(Bytes(95, 0x5A))}) {
    const Bstr modulus(tooShort);
    for (const auto& call :
         std::initializer_list<std::function<void()>>{[&] { card.CheckPublicKey(145, modulus.Get()); },
                                                      [&] { card.ImportPublicKey(150, modulus.Get()); }}) {
      const auto caught = CatchCardError(call);
      EXPECT_EQ(caught.code, E_FAIL);
      EXPECT_EQ(caught.description, test::kBankKeyTooShort);
    }
  }
  EXPECT_TRUE(Script().Commands().empty());
}

// The data has 0x61 = 97 bytes: a leading 00, then the cryptogram in 96 bytes. A 95-byte
// cryptogram therefore gets a second 00 in front, which keeps its numeric value; a full one gets
// none. Lower-case input is sent in upper case.
TEST_F(OrlanetChipcardTest, DecipherPadsShortCryptogramsToNinetySixBytes) {
  std::string cryptogram = Repeat("AB", 95);
  Script()
      .Expect("002241B806840106830106", "")
      .Expect("002A80866100" + std::string("00") + cryptogram + "00", "00112233445566778899AABBCCDDEEFF");
  Bstr hex(std::u16string(cryptogram.begin(), cryptogram.end()));
  EXPECT_EQ(Text(card.DecryptSessionKey(134, hex.Get())), u"00112233445566778899AABBCCDDEEFF");

  std::string full = Repeat("cd", 96);
  Script().Expect("002241B806840106830106", "").Expect("002A80866100" + Repeat("CD", 96) + "00", "01");
  Bstr fullHex(std::u16string(full.begin(), full.end()));
  EXPECT_EQ(Text(card.DecryptSessionKey(134, fullHex.Get())), u"01");
}

TEST_F(OrlanetChipcardTest, DecipherRefusesCryptogramsThatCannotBeSent) {
  // The rows are 97 bytes, no digits, an odd number of digits, letters beyond F, and a zero
  // character in the middle. The last needs the explicit length 4, or the text would end at the
  // zero and look like the valid "00".
  for (std::u16string text : {std::u16string(194, u'A'), std::u16string(), std::u16string(191, u'A'),
                              u"00GG" + std::u16string(4, u'0'), std::u16string(u"00\u0000A", 4)}) {
    Bstr hex(text);
    EXPECT_EQ(CatchCardError([&] { card.DecryptSessionKey(134, hex.Get()); }).code, E_INVALIDARG);
  }
  EXPECT_EQ(CatchCardError([&] { card.DecryptSessionKey(134, nullptr); }).code, E_INVALIDARG);
  EXPECT_TRUE(Script().Commands().empty());
}

// A signature takes four steps: choose the key, hand over the 20-byte digest (0x14), fetch the
// signature, and write the raised counter back. The counter is read once, 0x2A = 42, and stored as
// 0x2B = 43. The second signature has no read queued: it must go on from the remembered value and
// write 0x2C = 44.
TEST_F(OrlanetChipcardTest, SignatureRaisesTheCounterOnTheCard) {
  std::string digest = "0102030405060708090A0B0C0D0E0F1011121314";
  Script()
      .Expect("002241B606840101830101", "")
      .Expect("002A908114" + digest, "")
      .Expect("002A9E9A00", Repeat("5a", 96))
      .Expect("00B2018400", "0000002A")
      .Expect("00DC0184040000002B", "");
  Bstr hex(std::u16string(digest.begin(), digest.end()));
  std::string signature = Repeat("5A", 96);
  EXPECT_EQ(Text(card.SignMessageDigest(129, hex.Get())), std::u16string(signature.begin(), signature.end()));
  EXPECT_EQ(card.GetSignatureID(), 43);

  Script()
      .Expect("002241B606840101830101", "")
      .Expect("002A908114" + digest, "")
      .Expect("002A9E9A00", "01")
      .Expect("00DC0184040000002C", "");
  card.SignMessageDigest(129, hex.Get());
  EXPECT_EQ(card.GetSignatureID(), 44);
}

// Three bytes are refused, and the failure is not remembered as a value: the next call asks the
// card again and gets 0x2A = 42.
TEST_F(OrlanetChipcardTest, SignatureIdAnswerShorterThanFourBytesIsACardError) {
  Script().Expect("00B2018400", "000000");
  EXPECT_EQ(CatchCardError([&] { card.GetSignatureID(); }).code, E_FAIL);
  Script().Expect("00B2018400", "0000002A");
  EXPECT_EQ(card.GetSignatureID(), 42);
}

TEST_F(OrlanetChipcardTest, DigestThatIsNoHexIsNotSent) {
  // With the quotation mark the text still has 40 characters, right for 20 bytes, so it must be
  // refused for its content and not for its length.
  Bstr hex(u"0102030405060708090A0B0C0D0E0F10111213\"4");
  EXPECT_EQ(CatchCardError([&] { card.SignMessageDigest(129, hex.Get()); }).code, E_INVALIDARG);
  EXPECT_TRUE(Script().Commands().empty());
}

// Tests that need the private half of the bank key, to undo or produce what the card object
// handles with the public half. The key has 768 bits, the 96 bytes of a bank modulus, and is made
// once and shared by the tests of this class.
class OrlanetSoftwareKeyTest : public OrlanetChipcardTest {
protected:
  static void SetUpTestSuite() { bank_ = new test::TestRsaKey(768); }
  static void TearDownTestSuite() { delete bank_; }

  // Goes through PIN, contact 1 and keys in that order, and gives both bank keys the same modulus,
  // so bank_ answers for 145 and 150 alike.
  void LoadBankKey() {
    VerifyTypedPin();
    Bytes record = Record();
    record[155] = 0x00;
    record[163] = 0x00;
    SelectRecord(1, record);
    LoadKeys(bank_->Modulus(), bank_->Modulus());
  }

  static test::TestRsaKey* bank_;
};

test::TestRsaKey* OrlanetSoftwareKeyTest::bank_ = nullptr;

TEST_F(OrlanetSoftwareKeyTest, EncryptSessionKeyIsTheRawRsaOfTheRightAlignedKey) {
  LoadBankKey();
  Bstr sessionKey(u"00112233445566778899AABBCCDDEEFF");
  Bstr cryptogram = card.EncryptSessionKey(150, sessionKey.Get());
  ASSERT_EQ(cryptogram.Length(), 192u);
  Bytes plain = bank_->PrivateOperation(crypto::HexToBytes(cryptogram.View(), 96));
  // The 16 key bytes sit at the right end of the 96-byte block behind 80 zeros, with no other
  // padding. The private operation must give back exactly this block.
  Bytes expected(80, 0x00);
  Bytes key = crypto::HexToBytes(sessionKey.View(), 16);
  expected.insert(expected.end(), key.begin(), key.end());
  EXPECT_EQ(plain, expected);
}

// LoadBankKey is left out here, so key 150 has no modulus to encrypt with.
TEST_F(OrlanetSoftwareKeyTest, EncryptWithoutABankModulusReportsTheMissingKey) {
  Bstr sessionKey(u"00112233445566778899AABBCCDDEEFF");
  auto caught = CatchCardError([&] { card.EncryptSessionKey(150, sessionKey.Get()); });
  EXPECT_EQ(caught.code, E_UNEXPECTED);
  EXPECT_EQ(caught.description, test::kMessage10);
}

TEST_F(OrlanetSoftwareKeyTest, BankModulusLongerThanTheKindsKeysLoadsAsNoKey) {
  VerifyTypedPin();
  Bytes record = Record();
  record[155] = 0x00;
  record[163] = 0x00;
  SelectRecord(1, record);
  Bytes longer = bank_->Modulus();
  // 97 bytes, one too many. LoadKeys must not fail on it but treat the key as absent: the modulus
  // reads as 96 zero bytes, and the error comes later, when the key is used.
  longer.push_back(0x01);
  LoadKeys(longer, longer);
  EXPECT_EQ(Text(card.ReadKeyModulus(150)), std::u16string(192, u'0'));
  Bstr sessionKey(u"00112233445566778899AABBCCDDEEFF");
  auto caught = CatchCardError([&] { card.EncryptSessionKey(150, sessionKey.Get()); });
  EXPECT_EQ(caught.code, E_UNEXPECTED);
  EXPECT_EQ(caught.description, test::kMessage10);
}

TEST_F(OrlanetSoftwareKeyTest, VerifySignatureChecksIso9796AgainstTheBankKey) {
  LoadBankKey();
  Bytes digest(20);
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(0x30 + i);
  Bytes representative = crypto::Iso9796Representative(digest.data(), 96, bank_->Bits() - 1);
  Bstr signature(crypto::BytesToHexW(bank_->PrivateOperation(representative)));
  Bstr goodDigest(crypto::BytesToHexW(digest));
  EXPECT_TRUE(card.VerifySignature(145, goodDigest.Get(), signature.Get()));
  // One changed bit, made after goodDigest was taken. A signature that does not match gives false,
  // while one that is too long or missing throws, as the calls below show.
  digest[0] ^= 1;
  Bstr badDigest(crypto::BytesToHexW(digest));
  EXPECT_FALSE(card.VerifySignature(145, badDigest.Get(), signature.Get()));
  // 194 digits are 97 bytes, one more than the modulus has.
  Bstr tooLong(std::u16string(194, u'1'));
  EXPECT_EQ(CatchCardError([&] { card.VerifySignature(145, goodDigest.Get(), tooLong.Get()); }).code,
            E_INVALIDARG);
  EXPECT_EQ(CatchCardError([&] { card.VerifySignature(145, goodDigest.Get(), nullptr); }).code, E_INVALIDARG);
}

TEST_F(OrlanetChipcardTest, ContactDocumentHasTypeOrlanetAndTheFieldsInOrder) {
  SelectRecord(2, Record());
  test::PutOnContact(card, 2);
  std::u16string xml = Text(card.GetContactXml());
  std::size_t last = 0;
  for (std::u16string element :
       {u"<SecurityMediaID>2</SecurityMediaID>", u"<Type>Orlanet</Type>", u"<CountryCode>280</CountryCode>",
        u"<BankCode>12030000</BankCode>", u"<UserID>USER1</UserID>", u"<CustomerID>CUSTOMER7</CustomerID>",
        u"<BankUserID>BANKUSER</BankUserID>", u"<CommunicationsService>2</CommunicationsService>",
        u"<CommunicationsAddress>hbci.example.de</CommunicationsAddress>",
        u"<CommunicationsAddressSuffix>3000</CommunicationsAddressSuffix>"}) {
    // The search starts where the previous element was found, so an element out of order is not
    // found. After a miss, last stays put and the remaining elements are still checked.
    std::size_t at = xml.find(element, last);
    EXPECT_NE(at, std::u16string::npos) << std::string(element.begin(), element.end());
    if (at != std::u16string::npos)
      last = at;
  }
}

} // namespace
} // namespace zev::cards
