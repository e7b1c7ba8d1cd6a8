// ZKA card: NOTEPAD contact records, bank hash and the contact document.
#include <string>
#include <vector>

#include "ZKATestHelpers.h"

namespace zev::cards {
namespace {

using namespace zkatest;
using ZKANotepadTest = ZKACardFixture;

// CountryCode 280, BankCode 10020030, KeyTransmitStatus 01, service 2, UserID TESTUSER and the
// key numbers 005001005001005001.
const std::string kContent = "E003303031"
                             "E112C203323830C3083130303230303330C50101"
                             "E203C60102"
                             "E31EC8085445535455534552CA12303035303031303035303031303035303031";
// The content is 62 bytes (5 + 20 + 5 + 32), hence length 3E. F0, the length form byte 81 and the
// length itself add three, so the whole record is 65 bytes or 130 hex digits.
const std::string kRecord = "F0813E" + kContent;

// Leaves BankUserID, CustomerID and the address empty. The index 1 set here later appears as the
// record number in the 00DC01 command.
void FillExampleContact(ZKAChipcard& card) {
  test::PutOnContact(card, 1);
  test::ContactOf(card).CountryCode = Text("280");
  test::ContactOf(card).BankCode = Text("10020030");
  ZKAChipcardTestSeam(card).KeyTransmitStatus() = Text("01");
  test::ContactOf(card).CommunicationsService = Text("2");
  test::ContactOf(card).UserID = Text("TESTUSER");
  ZKAChipcardTestSeam(card).KeyNumbersAndVersions() = Text("005001005001005001");
}

// Pins the exact bytes of a stored contact. One record counts as read, so index 1 lies within the
// records that may be written. The dummy cache entry is there to show that a store drops the
// cache.
TEST_F(ZKANotepadTest, ContactIsWrittenAsItsRecord) {
  FillExampleContact(card);
  ZKAChipcardTestSeam(card).NotepadCache().emplace_back();
  ZKAChipcardTestSeam(card).NotepadRecordsRead() = 1;
  // The byte 41 before the record is its length, 65, which the size check below confirms.
  script.Expect(kSelectNotepad, "").Expect("00DC01D441" + kRecord, "");
  card.StoreContact(card.CurrentContact());
  EXPECT_EQ(kRecord.size(), 2u * 65);
  EXPECT_TRUE(ZKAChipcardTestSeam(card).NotepadCache().empty());
}

// Goes card to object, then object to card and back. The second half takes its expected bytes from
// CurrentRecord, so it proves only the round trip; the fixed bytes are pinned by the test above.
TEST_F(ZKANotepadTest, StoredContactReadsBackTheSame) {
  // With the flag set, the selection reads no keys and the script needs only notepad traffic.
  ZKAChipcardTestSeam(card).KeyDataRead() = true;
  // Status 6A83 on record 2 ends the reading, so this card has one record.
  script.Expect(kSelectNotepad, "").Expect("00B201D400", kRecord).Expect("00B202D400", "", 0x6A83);
  card.SelectContact(1);
  EXPECT_EQ(card.CurrentContact().CountryCode.ToAnsi(), "280");
  EXPECT_EQ(card.CurrentContact().BankCode.ToAnsi(), "10020030");
  EXPECT_EQ(ZKAChipcardTestSeam(card).KeyTransmitStatus().ToAnsi(), "01");
  EXPECT_EQ(card.CurrentContact().CommunicationsService.ToAnsi(), "2");
  EXPECT_EQ(card.CurrentContact().UserID.ToAnsi(), "TESTUSER");
  // The record carries the user ID once, under C8; reading fills BankUserID from it as well.
  EXPECT_EQ(card.CurrentContact().BankUserID.ToAnsi(), "TESTUSER");
  EXPECT_EQ(ZKAChipcardTestSeam(card).KeyNumbersAndVersions().ToAnsi(), "005001005001005001");
  EXPECT_TRUE(card.CurrentContact().CustomerID.Empty());
  EXPECT_TRUE(ZKAChipcardTestSeam(card).BankName().Empty());

  test::ContactOf(card).UserID = Text("NEWUSER");
  // Taken after the change of UserID and before the store, so the script expects the new name. The
  // name is one letter shorter than before, so the length is computed and not written out.
  const std::string stored = crypto::BytesToHex(ZKAChipcardTestSeam(card).CurrentRecord());
  // The second selection of the notepad and the reads after it are needed because the store
  // emptied the cache.
  script.Expect(kSelectNotepad, "")
      .Expect("00DC01D4" + Format2(stored.size() / 2) + stored, "")
      .Expect(kSelectNotepad, "")
      .Expect("00B201D400", stored)
      .Expect("00B202D400", "", 0x6A83);
  card.StoreContact(card.CurrentContact());
  // Overwrites the object's value, so that NEWUSER can come only from the record read back.
  test::ContactOf(card).UserID = Text("OTHER");
  card.SelectContact(1);
  EXPECT_EQ(card.CurrentContact().UserID.ToAnsi(), "NEWUSER");
}

// Feeds whole and damaged records to the parser. Damage raises no error: what was complete before
// the damage is kept, and a value that is cut off stays empty instead of being shortened.
TEST(ZKAParseNotepadRecord, Table) {
  struct Case {
    const char* name;
    std::string record;
    const char* bankCode;
    const char* userId;
    const char* customerId;
    const char* transmitStatus;
    const char* service;
    const char* secondService;
    const char* countryCode;
  };
  // Any record that begins with F0 reports transmit status 01 unless C5 says otherwise, even F0
  // alone; record 00 and empty text leave it empty. A lone C9 is the user ID, but beside C8 it is
  // the customer ID. C6 loses its leading zero (02 gives 2, 0A gives A), while C5 keeps both
  // digits. In "value past the text", C2 is complete and gives 280, whereas C3 announces eight
  // bytes, has four and gives nothing.
  const Case cases[] = {
      {"long length form", kRecord, "10020030", "TESTUSER", "", "01", "2", "", "280"},
      {"short length form", "F03E" + kContent, "10020030", "TESTUSER", "", "01", "2", "", "280"},
      {"two-byte length form", "F082003E" + kContent, "10020030", "TESTUSER", "", "01", "2", "", "280"},
      {"lowercase", "f0813ee003303031e103c30131", "1", "", "", "01", "", "", ""},
      {"record 00", "00", "", "", "", "", "", "", ""},
      {"empty text", "", "", "", "", "", "", "", ""},
      {"without C5", "F00AE003303031E103C30131", "1", "", "", "01", "", "", ""},
      {"E3 with only C9", "F00CE003303031E305C903414243", "", "ABC", "", "01", "", "", ""},
      {"E3 with C8 and C9", "F00CE003303031E307C80141C9024243", "", "A", "BC", "01", "", "", ""},
      {"second E2", "F011E003303031E203C60102E203C6010A", "", "", "", "01", "2", "A", ""},
      {"C5 as hex", "F008E003303031E103C50110", "", "", "", "10", "", "", ""},
      {"00 ends the record", "F0813E00E103C30131", "", "", "", "01", "", "", ""},
      {"template past the text", "F0813EE003303031E10AC30831", "", "", "", "01", "", "", ""},
      {"value past the text", "F0813EE109C203323830C30831303032", "", "", "", "01", "", "", "280"},
      {"only F0", "F0", "", "", "", "01", "", "", ""},
      {"only the length form", "F081", "", "", "", "01", "", "", ""},
      {"tag without length", "F0813EE0", "", "", "", "01", "", "", ""},
      {"odd length", "F0813EE003303031E103C3013", "", "", "", "01", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte count is half the digits, rounded down. The odd case has 25 digits and gives 12
    // bytes, so C3 01 is left without its value.
    const crypto::Bytes bytes = crypto::HexToBytes(std::string_view(c.record), c.record.size() / 2);
    const NotepadRecord record = ParseNotepadRecord(bytes);
    // Raw keeps every byte, including those after the point where parsing stopped.
    EXPECT_EQ(record.Raw, bytes);
    EXPECT_EQ(record.BankCode.ToAnsi(), c.bankCode);
    EXPECT_EQ(record.UserID.ToAnsi(), c.userId);
    EXPECT_EQ(record.CustomerID.ToAnsi(), c.customerId);
    EXPECT_EQ(record.KeyTransmitStatus.ToAnsi(), c.transmitStatus);
    EXPECT_EQ(record.Communication[0].Service.ToAnsi(), c.service);
    EXPECT_EQ(record.Communication[1].Service.ToAnsi(), c.secondService);
    EXPECT_EQ(record.CountryCode.ToAnsi(), c.countryCode);
  }
}

// Byte 80 tells the code page apart from plain Latin-1: it must become the euro sign U+20AC, not
// the control character U+0080.
TEST(ZKAParseNotepadRecord, TextBytesAreReadInTheAnsiCodePageTheyWereWrittenIn) {
  const auto bankName = [](std::string_view hex) {
    return ParseNotepadRecord(crypto::HexToBytes(hex, hex.size() / 2)).BankName;
  };
  EXPECT_EQ(bankName("F00AE003303031E103C101E4").View(), u"\u00E4");
  EXPECT_EQ(bankName("F00DE003303031E106C10480757266").View(), u"\u20ACurf");
}

TEST_F(ZKANotepadTest, TextTheAnsiCodePageCannotCarryIsRefusedBeforeTheCard) {
  FillExampleContact(card);
  for (const char16_t* text : {u"\u65E5\u672C", u"\u0130STANBUL"}) {
    test::ContactOf(card).UserID = Bstr(text);
    try {
      card.StoreContact(card.CurrentContact());
      // Reached only when the store did not throw.
      ADD_FAILURE() << "stored";
    } catch (const svCOM::Exception& e) {
      EXPECT_EQ(e.Code(), E_INVALIDARG);
    }
  }
  EXPECT_TRUE(script.Commands().empty());
}

// An erased record is the single byte 00, written here to record 2 with length 01. Erasing clears
// the security procedure version and the key data flag, so keys are read again when next needed,
// but the bank code stays in the object.
TEST_F(ZKANotepadTest, EraseWritesTheEmptyRecord) {
  ZKAChipcardTestSeam(card).NotepadRecordsRead() = 2;
  test::PutOnContact(card, 2);
  test::ContactOf(card).BankCode = Text("10020030");
  test::SecurityProcedureVersionOf(card) = Text("3");
  ZKAChipcardTestSeam(card).KeyDataRead() = true;
  script.Expect(kSelectNotepad, "").Expect("00DC02D40100", "");
  card.EraseContact();
  EXPECT_TRUE(card.SecurityProcedureVersion().Empty());
  EXPECT_FALSE(ZKAChipcardTestSeam(card).KeyDataRead());
  EXPECT_EQ(card.CurrentContact().BankCode.ToAnsi(), "10020030");
}

// Shows which fields decide the form of a record. The card object is shared by the cases, so each
// one sets all four fields.
TEST_F(ZKANotepadTest, RecordShapes) {
  struct Case {
    const char* name;
    const char* userId;
    const char* bankCode;
    const char* address;
    const char* customerId;
    const char* command;
  };
  // Without user ID and bank code the record shrinks to 00, even though an address and a customer
  // ID are set. An address without a service still gets a C6 element, with value 00. That record
  // has 5 + 8 + 5 = 18 bytes of content (12) and 21 in all (15).
  const Case cases[] = {
      {"no user and no bank code", "", "", "host", "C", "00DC01D40100"},
      {"address without service", "U", "", "h", "", "00DC01D415F08112E003303031E206C60100C70168E303C80155"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcardTestSeam(card).NotepadRecordsRead() = 1;
    test::PutOnContact(card, 1);
    test::ContactOf(card).UserID = Text(c.userId);
    test::ContactOf(card).BankCode = Text(c.bankCode);
    test::ContactOf(card).CommunicationsAddress = Text(c.address);
    test::ContactOf(card).CustomerID = Text(c.customerId);
    script.Expect(kSelectNotepad, "").Expect(c.command, "");
    card.StoreContact(card.CurrentContact());
  }
}

// The stored form is a prefix of seven bytes followed by the 20 bytes of the hash, 27 in all,
// which is the 1B after C4. SetBankHash adds the prefix and writes the record at once; GetBankHash
// takes the prefix off again.
TEST_F(ZKANotepadTest, BankHashKeepsItsStoredForm) {
  const std::string hash = "00112233445566778899AABBCCDDEEFF01234567";
  ZKAChipcardTestSeam(card).NotepadRecordsRead() = 1;
  test::PutOnContact(card, 1);
  test::ContactOf(card).BankCode = Text("1");
  script.Expect(kSelectNotepad, "")
      .Expect("00DC01D42AF08127E003303031E120C30131C41B30303330303102" + hash, "");
  card.SetBankHash(Text(hash).Get());
  EXPECT_EQ(card.GetBankHash().ToAnsi(), hash);
  EXPECT_EQ(ZKAChipcardTestSeam(card).BankHash().ToAnsi(), "30303330303102" + hash);

  // The length is right but X is no hex digit: the call is refused, nothing is sent and the
  // earlier hash stays.
  const Raised raised = Raise([&] { card.SetBankHash(Text("X" + hash.substr(1)).Get()); });
  EXPECT_EQ(raised.code, E_INVALIDARG);
  EXPECT_EQ(card.GetBankHash().ToAnsi(), hash);

  // A hash of 39 digits is not refused. It clears the stored hash, and the record is written
  // without C4, 13 bytes long (0D).
  script.Expect(kSelectNotepad, "").Expect("00DC01D40DF0810AE003303031E103C30131", "");
  card.SetBankHash(Text(hash.substr(1)).Get());
  EXPECT_TRUE(card.GetBankHash().Empty());

  // Two bytes are too short for the stored form, so the getter returns empty text instead of part
  // of the value.
  ZKAChipcardTestSeam(card).BankHash() = Text("3030");
  EXPECT_TRUE(card.GetBankHash().Empty());
}

// Finds the border from both sides. With 243 letters the value takes 245 bytes with its tag and
// length (F5), the content 252 (FC) and the record 255 (FF), the largest that one length byte can
// state.
TEST_F(ZKANotepadTest, LengthsBeyondOneByteAreNeverWritten) {
  ZKAChipcardTestSeam(card).NotepadRecordsRead() = 1;
  test::PutOnContact(card, 1);
  test::ContactOf(card).BankCode = Text(std::string(243, 'B'));
  script.Expect(kSelectNotepad, "")
      .Expect("00DC01D4FFF081FCE003303031E1F5C3F3" + Hex(std::string(243, 'B')), "");
  card.StoreContact(card.CurrentContact());

  struct Case {
    const char* name;
    std::size_t bankCode;
    std::size_t userId;
    std::size_t customerId;
  };
  // One case for each level that can overflow. 244 letters make the record 256 bytes, a user ID of
  // 256 is too long by itself, and 200 + 60 letters with two bytes of tag and length each give a
  // template of 264.
  const Case cases[] = {
      {"record of 256 bytes", 244, 0, 0},
      {"text of 256 bytes", 0, 256, 0},
      {"template of 264 bytes", 0, 200, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refills the cache, because a refused store must leave it as it was; only a completed store
    // empties it.
    ZKAChipcardTestSeam(card).NotepadCache().emplace_back();
    test::ContactOf(card).BankCode = Text(std::string(c.bankCode, 'B'));
    test::ContactOf(card).UserID = Text(std::string(c.userId, 'U'));
    test::ContactOf(card).CustomerID = Text(std::string(c.customerId, 'C'));
    EXPECT_EQ(Raise([&] { card.StoreContact(card.CurrentContact()); }).code, DISP_E_OVERFLOW);
    EXPECT_FALSE(ZKAChipcardTestSeam(card).NotepadCache().empty());
  }
  // Both commands belong to the successful store at the start; the refused ones sent none.
  EXPECT_EQ(script.Commands().size(), 2u);
}

// Cut to one byte, 300 would become 2C and name record 44, and -1 would become FF. The index must
// therefore be checked as a whole number before it goes into a command.
TEST_F(ZKANotepadTest, ContactIndexOutsideTheRecordNumbersWritesNothing) {
  test::ContactOf(card).BankCode = Text("1");
  for (LONG index : {0, -1, 255, 300}) {
    test::PutOnContact(card, index);
    EXPECT_EQ(Raise([&] { card.StoreContact(card.CurrentContact()); }).code, E_INVALIDARG) << index;
    EXPECT_EQ(Raise([&] { card.EraseContact(); }).code, E_INVALIDARG) << index;
  }
  EXPECT_TRUE(script.Calls().empty());
}

// Loading keys derives key numbers and may write them back to the contact's record. That must not
// happen when the index names no record that was read, nor when the record was erased, since the
// write would fill it again.
TEST_F(ZKANotepadTest, KeyReadStoresOnlyARecordThatWasReadAndNotErased) {
  const std::string withBankCode = "F00AE003303031E103C30131";
  const std::string withoutBankCode = "F008E003303031E303C80155";
  struct Case {
    const char* name;
    std::vector<std::string> records;
    LONG select; // 0: the default contact
    bool erase;
    LONG index;
  };
  // Nine records are the most that are read, so index 12 lies beyond them. Five records without a
  // bank code give the default index 6, one past the last.
  const Case cases[] = {
      {"contact index above the records read", std::vector<std::string>(9, withBankCode), 12, false, 12},
      {"no record with a bank code", std::vector<std::string>(5, withoutBankCode), 0, false, 6},
      {"erased contact", {withBankCode}, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZKAChipcard fresh(channel);
    // Key data read before, so that the selection reads none and the erase makes it read again.
    ZKAChipcardTestSeam(fresh).KeyDataRead() = true;
    script.Expect(kSelectNotepad, "");
    for (std::size_t n = 1; n <= c.records.size(); ++n)
      script.Expect("00B20" + std::to_string(n) + "D400", c.records[n - 1]);
    // After nine records no further read is attempted, so only shorter lists need the 6A83 answer.
    if (c.records.size() < 9)
      script.Expect("00B20" + std::to_string(c.records.size() + 1) + "D400", "", 0x6A83);
    if (c.select)
      fresh.SelectContact(c.select);
    else
      fresh.GetDefaultContactIndex();
    // Sets the index explicitly, so the key read below works on the contact of the case whatever
    // the selection left behind.
    test::PutOnContact(fresh, c.index);
    if (c.erase) {
      script.Expect(kSelectNotepad, "").Expect("00DC01D40100", "");
      fresh.EraseContact();
    }
    // Makes LoadKeys go to the card for all cases alike.
    ZKAChipcardTestSeam(fresh).KeyDataRead() = false;
    // The derived key numbers would be stored again; here they stay in the object.
    ExpectCardKeys(script, {});
    fresh.LoadKeys();
    EXPECT_TRUE(script.VerifyAllConsumed());
    // The numbers were derived although no update command was scripted for them.
    EXPECT_EQ(ZKAChipcardTestSeam(fresh).KeyNumbersAndVersions().ToAnsi(), "003001003001003001");

    // The erased contact is left out, because its index 1 does name a record that was read. For
    // the other two, each operation that would write is refused, and the unchanged count shows
    // that nothing was sent before the refusal.
    if (!c.erase) {
      const std::size_t sent = script.Commands().size();
      EXPECT_EQ(Raise([&] { fresh.StoreContact(fresh.CurrentContact()); }).code, E_INVALIDARG);
      EXPECT_EQ(Raise([&] { fresh.EraseContact(); }).code, E_INVALIDARG);
      EXPECT_EQ(Raise([&] { fresh.PrepareNewContact(); }).code, E_INVALIDARG);
      EXPECT_EQ(Raise([&] { fresh.SetSecurityProcedureVersion(Text("7").Get()); }).code, E_INVALIDARG);
      EXPECT_EQ(script.Commands().size(), sent);
    }
  }
}

// Records 1 and 2 are erased and are passed over, so record 3 is chosen and loaded into the
// current contact.
TEST_F(ZKANotepadTest, DefaultContactIsTheFirstWithABankCode) {
  ZKAChipcardTestSeam(card).KeyDataRead() = true;
  script.Expect(kSelectNotepad, "")
      .Expect("00B201D400", "00")
      .Expect("00B202D400", "00")
      .Expect("00B203D400", "F05788024B08EEB0A353054B")
      .Expect("00B204D400", "", 0x6A83);
  EXPECT_EQ(card.GetDefaultContactIndex(), 3);
  EXPECT_EQ(card.CurrentContact().BankCode.ToAnsi(), "7");

  // Without a bank code in any record the answer is the number of records plus one. The current
  // contact is not replaced: its bank code stays, and the user ID held by the records does not
  // appear.
  ZKAChipcard other(channel);
  test::ContactOf(other).BankCode = Text("kept");
  script.Expect(kSelectNotepad, "");
  for (int n = 1; n <= 5; ++n)
    script.Expect("00B20" + std::to_string(n) + "D400", "F008E003303031E303C80155");
  script.Expect("00B206D400", "", 0x6A83);
  EXPECT_EQ(other.GetDefaultContactIndex(), 6);
  EXPECT_EQ(other.CurrentContact().BankCode.ToAnsi(), "kept");
  EXPECT_TRUE(other.CurrentContact().UserID.Empty());
}

// Erased records count too, as they are places for a contact. The second call has no traffic
// scripted and must answer from what was read before.
TEST_F(ZKANotepadTest, CapacityCountsTheRecordsReadUpToNine) {
  script.Expect(kSelectNotepad, "");
  for (int n = 1; n <= 9; ++n)
    script.Expect("00B20" + std::to_string(n) + "D400", "00");
  EXPECT_EQ(card.GetContactCapacity(), 9);
  EXPECT_EQ(card.GetContactCapacity(), 9);

  ZKAChipcard other(channel);
  script.Expect(kSelectNotepad, "")
      .Expect("00B201D400", "00")
      .Expect("00B202D400", "00")
      .Expect("00B203D400", "00")
      .Expect("00B204D400", "", 0x6A83);
  EXPECT_EQ(other.GetContactCapacity(), 3);
}

// Old key numbers, version 12 and status 02 are set first, to show that all three are replaced.
// The update carries C5 01 and 18 digits of key numbers: 5 + 8 + 22 = 35 bytes of content (23) and
// 38 in all (26).
TEST_F(ZKANotepadTest, PrepareNewContactDerivesAndStoresTheKeyNumbers) {
  ZKAChipcardTestSeam(card).NotepadRecordsRead() = 1;
  test::PutOnContact(card, 1);
  test::ContactOf(card).BankCode = Text("1");
  ZKAChipcardTestSeam(card).KeyNumbersAndVersions() = Text("012003014002");
  test::SecurityProcedureVersionOf(card) = Text("12");
  ZKAChipcardTestSeam(card).KeyTransmitStatus() = Text("02");
  CardLayout layout;
  // Without a certificate the key numbers come out as 005001; the key read test above, whose
  // layout has one, expects 003001.
  layout.certificate = false;
  ExpectCardKeys(script, layout);
  script.Expect(kSelectNotepad, "")
      .Expect("00DC01D426F08123E003303031E106C30131C50101E314CA12303035303031303035303031303035303031", "");
  card.PrepareNewContact();
  EXPECT_EQ(card.SecurityProcedureVersion().ToAnsi(), "5");
  EXPECT_EQ(ZKAChipcardTestSeam(card).KeyTransmitStatus().ToAnsi(), "01");
}

// Differs from SetBankHash, which writes the record at once.
TEST_F(ZKANotepadTest, KeyTransmitStatusIsKeptUntilTheContactIsStored) {
  card.SetKeyTransmitStatus(Text("02").Get());
  EXPECT_EQ(card.GetKeyTransmitStatus().ToAnsi(), "02");
  EXPECT_TRUE(script.Calls().empty());
}

TEST_F(ZKANotepadTest, ContactDocumentCarriesTheZkaElements) {
  FillExampleContact(card);
  test::PutOnContact(card, 3);
  test::ContactOf(card).BankUserID = Text("TESTUSER");
  // The document shows this value in its stored form, prefix included, not as GetBankHash would
  // return it.
  ZKAChipcardTestSeam(card).BankHash() = Text("3030333030310200");
  ZKAChipcardTestSeam(card).BankName() = Text("Bank & Co");
  const std::string xml = card.GetContactXml().ToAnsi();
  // Tags without their closing bracket also match an element written in another form, such as an
  // empty one.
  const char* const order[] = {"<SecurityMediaID>3</SecurityMediaID>",
                               "<Type>ZKA</Type>",
                               "<CountryCode>280",
                               "<BankCode>",
                               "<UserID>",
                               "<CustomerID",
                               "<BankUserID>",
                               "<BankHash>3030333030310200</BankHash>",
                               "<BankName>Bank &amp; Co</BankName>",
                               "<KeyTransmitStatus>01</KeyTransmitStatus>",
                               "<CommunicationsService>2",
                               "<CommunicationsAddress",
                               "<CommunicationsAddressSuffix"};
  std::size_t at = 0;
  // Each search starts where the previous element was found, so an element that stands too early
  // counts as missing.
  for (const char* element : order) {
    const std::size_t found = xml.find(element, at);
    ASSERT_NE(found, std::string::npos) << element << " in " << xml;
    at = found;
  }
}

} // namespace
} // namespace zev::cards
