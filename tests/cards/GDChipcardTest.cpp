// The GD card's PIN, write protection and contacts, checked as the exact card traffic.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "GDCardScript.h"

namespace zev::test {
namespace {

using cards::GDChipcard;

// Each UTF-16 unit becomes one char, which is UTF-8 for ASCII text alone. The descriptions and
// documents searched here are looked through for ASCII parts.
std::string Utf8(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}

// A text field of `width` bytes as hexadecimal digits, blank-padded.
std::string Field(const std::string& text, std::size_t width) {
  std::string padded = text;
  // resize fills with blanks, but it also cuts a text that is longer than `width`. Field("ONE",
  // 30) gives 4F4E45 and 27 times 20.
  padded.resize(width, ' ');
  return crypto::BytesToHex(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size());
}

// A contact record of `length` bytes, blank-filled, with the fields the test puts in.
struct Record {
  explicit Record(std::size_t length, std::uint8_t fill = 0x20) : bytes(length, fill) {}
  // There is no check against the length: offset plus text has to lie inside the record. The
  // setters return the record, so the fields can be chained in one expression.
  Record& Text(std::size_t offset, const std::string& text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
  }
  Record& Byte(std::size_t offset, std::uint8_t value) {
    bytes[offset] = value;
    return *this;
  }
  // Shortens the record or lengthens it with blanks, which lets a test make a length that
  // FullContact itself could not fill.
  Record& Resize(std::size_t length) {
    bytes.resize(length, 0x20);
    return *this;
  }
  std::string Hex() const { return crypto::BytesToHex(bytes); }
  crypto::Bytes bytes;
};

Record FullContact(std::size_t length) {
  // `length` has to be at least 94, as the last byte set is at 93. The fields are country code at
  // 0, bank code at 3, user ID at 33, service at 63, address at 64 and port at 92; 0B B8 is port
  // 3000. The chain ends in a reference to the temporary, and the return value is a copy of it.
  return Record(length)
      .Text(0, "280")
      .Text(3, "12030000")
      .Text(33, "USER1")
      .Byte(63, 2)
      .Text(64, "hbci.example.de")
      .Byte(92, 0x0B)
      .Byte(93, 0xB8);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string and no error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(GDCardTest, FirstUseChangesBothTransportSecretsAndVerifiesAgain) {
  const std::string verify = std::string("0020009008") + kPin12345;
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(verify, "", 0x6985)
      .Expect(std::string("0024009010") + kGDTransport + kPin12345, "")
      .Expect(std::string("0024009110") + kGDTransport + kGDTransport, "")
      .Expect(verify, "")
      .Expect("80F6000100", "0000220000")
      .Expect("00A4000C02A604", "", 0x6A82);

  EXPECT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false));
  EXPECT_EQ(Seam(card).VersionByte(), 0x22);
  EXPECT_EQ(Seam(card).StatusResponse().View(), u"0000220000");
  EXPECT_EQ(card.GetContactCapacity(), 0);
}

TEST_F(GDCardTest, SharedIssuerCardTakesTheMachineCodeAtFirstUseAndBeforeWrites) {
  test::CidOf(card) = Bstr(u"012345628500A1B2C3D4E5FF");
  registry.WriteIssuerCode("0102030405060708");
  const std::string verify = std::string("0020009008") + kPin12345;
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(verify, "", 0x6985)
      .Expect(std::string("0024009010") + kGDTransport + kPin12345, "")
      .Expect(std::string("0024009110") + kGDTransport + "0102030405060708", "")
      .Expect(verify, "")
      .Expect("80F6000100", "0000230000")
      .Expect("00A4000C02A604", "", 0x6A82);
  ASSERT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false));

  ExpectWriteProtection("0102030405060708");
  Seam(card).VerifyWriteProtection();
  EXPECT_TRUE(Seam(card).WriteProtectionVerified());
}

TEST_F(GDCardTest, SharedIssuerCardWithoutMachineCodeStopsBeforeTheCardChanges) {
  test::CidOf(card) = Bstr(u"012345699999A1B2C3D4E5FF");
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "", 0x6985);
  ExpectCardError([&] { card.VerifyPin(Bstr(u"12345").Get(), false); }, E_FAIL, msg::kWriteProtected);
  // Before a write as well: nothing goes to the card.
  ExpectCardError([&] { Seam(card).VerifyWriteProtection(); }, E_FAIL, msg::kWriteProtected);
}

// The shared code is kept where only root and one group can read it; a file anyone else could
// read or change, or a value left in the world-readable machine hive, is not used, and says why.
struct IssuerCodeCase {
  const char* name;
  void (*keep)(const TempRegistryRoot& registry);
  HRESULT code;
  const char* described; // part of the error's description
  bool asRootOnly = false;
};

class GDIssuerCodeTest : public GDCardTest, public ::testing::WithParamInterface<IssuerCodeCase> {};

TEST_P(GDIssuerCodeTest, UntrustedCodeStopsBeforeTheCardChanges) {
  const IssuerCodeCase& c = GetParam();
  if (c.asRootOnly && geteuid() != 0)
    GTEST_SKIP() << "only root gives a file another group";
  c.keep(registry);
  test::CidOf(card) = Bstr(u"012345628500A1B2C3D4E5FF");
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "", 0x6985);
  try {
    card.VerifyPin(Bstr(u"12345").Get(), false);
    ADD_FAILURE() << "the code was used";
  } catch (const svCOM::Exception& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.Code()), static_cast<std::uint32_t>(c.code));
    const std::string description = Utf8(Bstr::Attach(e.GetDescription()).View());
    EXPECT_NE(description.find(c.described), std::string::npos) << description;
  }
}

// A group neither root's nor the code's own.
constexpr gid_t kOtherGroup = 65534;

void Chmod(const std::filesystem::path& file, mode_t mode) {
  // ASSERT_EQ returns from this function alone; the caller goes on, with the failure recorded.
  ASSERT_EQ(chmod(file.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kept, GDIssuerCodeTest,
    ::testing::Values(
        IssuerCodeCase{"ReadableByOthers",
                       [](const TempRegistryRoot& r) {
                         r.WriteIssuerCode("0102030405060708");
                         Chmod(r.IssuerCodeFile(), 0644);
                       },
                       E_ACCESSDENIED, "gd-issuer-code is not used"},
        IssuerCodeCase{"WritableByTheGroup",
                       [](const TempRegistryRoot& r) {
                         r.WriteIssuerCode("0102030405060708");
                         Chmod(r.IssuerCodeFile(), 0660);
                       },
                       E_ACCESSDENIED, "gd-issuer-code is not used"},
        IssuerCodeCase{"ReadableByAnotherGroup",
                       [](const TempRegistryRoot& r) {
                         r.WriteIssuerCode("0102030405060708");
                         ASSERT_EQ(chown(r.IssuerCodeFile().c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
                       },
                       E_ACCESSDENIED, "gd-issuer-code is not used", true},
        IssuerCodeCase{"EndsInCarriageReturn",
                       [](const TempRegistryRoot& r) { r.WriteIssuerCode("0102030405060708\r"); }, E_FAIL,
                       "gd-issuer-code is malformed"},
        IssuerCodeCase{"Link",
                       [](const TempRegistryRoot& r) {
                         const std::filesystem::path target = r.Path() / "elsewhere";
                         r.WriteIssuerCode("0102030405060708");
                         std::filesystem::rename(r.IssuerCodeFile(), target);
                         std::filesystem::create_symlink(target, r.IssuerCodeFile());
                       },
                       E_ACCESSDENIED, "gd-issuer-code is not used"},
        IssuerCodeCase{"Folder",
                       [](const TempRegistryRoot& r) {
                         r.WriteIssuerCode("0102030405060708");
                         std::filesystem::create_directory(r.Path() / "folder");
                         std::filesystem::rename(r.IssuerCodeFile(), r.Path() / "folder" / "code");
                         std::filesystem::rename(r.Path() / "folder", r.IssuerCodeFile());
                       },
                       E_ACCESSDENIED, "gd-issuer-code is not used"},
        IssuerCodeCase{"LeftInTheMachineHive",
                       [](const TempRegistryRoot&) {
                         SetRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvent\\Kavio",
                                           u"GDIssuerWriteProtectionCode", u"0102030405060708");
                       },
                       E_FAIL, "zevsec config set GDIssuerWriteProtectionCode --machine"}),
    RowName());

TEST_F(GDCardTest, TypedPinOfNineCharactersIsRefusedBeforeTheVerify) {
  // The PIN block has 8 bytes, so nine characters cannot be sent. The application is selected
  // before the length is checked; ChangePin, in contrast, sends nothing.
  Script().Expect("00A4040C09D27600007448420110", "");
  ExpectCardError([&] { card.VerifyPin(Bstr(u"123456789").Get(), false); }, E_INVALIDARG, msg::kPinInvalid);
}

TEST_F(GDCardTest, WrongPinAndShortStatusAnswerAreErrors) {
  // The three parts fail at different steps: the PIN is wrong, the status answer has 2 bytes and
  // so no version byte, and the version byte of the last answer has a G in it. Each call begins
  // with the selection again.
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "", 0x63C2);
  ExpectCardError([&] { card.VerifyPin(Bstr(u"12345").Get(), false); }, static_cast<HRESULT>(0x800463C2));

  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "")
      .Expect("80F6000100", "0000");
  ExpectCardError([&] { card.VerifyPin(Bstr(u"12345").Get(), false); }, E_FAIL, msg::kCardError);

  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "")
      .Expect("80F6000100", "0000G30000");
  ExpectCardError([&] { card.VerifyPin(Bstr(u"12345").Get(), false); }, E_FAIL, msg::kCardError);
}

TEST_F(GDCardTest, StatusResponseKeepsTheCardsSpelling) {
  ExpectVerifyPin("00002401ab");
  ASSERT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false));
  EXPECT_EQ(Seam(card).StatusResponse().View(), u"00002401ab");
  EXPECT_EQ(Seam(card).VersionByte(), 0x24);
}

// What one status word means in each of GD's commands: the PIN's VERIFY and the directory SELECT
// complete with 9000 alone, a refused write-protection code is its own error and leaves the marker,
// 6985 starts the first use only in the PIN's VERIFY, and 6F08 is repeated only for cipher commands.
enum class GDStep { PinVerify, DirectorySelect, WriteProtection, SignatureCounter };

struct StatusWordCase {
  const char* name;
  GDStep step;
  LONG sw;
  HRESULT error; // S_OK: no error
  unsigned messageId;
  // True where the refused code is replaced by a marker in the registry, which stops later
  // attempts on this card.
  bool markerStored = false;
};

class GDStatusWordTest : public GDCardTest, public ::testing::WithParamInterface<StatusWordCase> {};

TEST_P(GDStatusWordTest, MeansItsErrorAndNothingMore) {
  const StatusWordCase& c = GetParam();
  const auto expectVerifyPin = [&](LONG sw) {
    Script().Expect("00A4040C09D27600007448420110", "").Expect(std::string("0020009008") + kPin12345, "", sw);
  };
  std::function<void()> operation;
  switch (c.step) {
  case GDStep::PinVerify:
    expectVerifyPin(c.sw);
    operation = [&] { card.VerifyPin(Bstr(u"12345").Get(), false); };
    break;
  case GDStep::DirectorySelect:
    expectVerifyPin(0x9000);
    Script().Expect("80F6000100", "0000230000").Expect("00A4000C02A604", "", c.sw);
    operation = [&] { EXPECT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false)); };
    break;
  case GDStep::WriteProtection:
    ExpectWriteProtection(kGDTransport, c.sw);
    operation = [&] { Seam(card).VerifyWriteProtection(); };
    break;
  case GDStep::SignatureCounter:
    test::PutOnContact(card, 1);
    Script().Expect("00B2018404", "0000002A", c.sw);
    operation = [&] { EXPECT_EQ(card.GetSignatureID(), 42); };
    break;
  }

  if (c.error == S_OK)
    operation();
  else
    ExpectCardError(operation, c.error, c.messageId);
  EXPECT_EQ(Script().PendingSteps(), 0u);
  EXPECT_EQ(PinEgValue(kGDCid), c.markerStored ? u"?" : u"<missing>");
}

// The same word can mean different things: 63C0 is a locked card for the PIN, but a refused code
// with a marker for the write protection. 6983 locks without a marker, because it says nothing
// about the code that was presented.
INSTANTIATE_TEST_SUITE_P(
    Words, GDStatusWordTest,
    ::testing::Values(
        StatusWordCase{"PinWrong", GDStep::PinVerify, 0x63C2, static_cast<HRESULT>(0x800463C2), 0},
        StatusWordCase{"PinBlocked", GDStep::PinVerify, 0x63C0, static_cast<HRESULT>(0x800463C0),
                       msg::kCardLocked},
        StatusWordCase{"PinAnswerWaiting", GDStep::PinVerify, 0x6110, static_cast<HRESULT>(0x80046110),
                       msg::kCardError},
        StatusWordCase{"PinBusyIsNotRepeated", GDStep::PinVerify, 0x6F08, static_cast<HRESULT>(0x80046F08),
                       msg::kCardError},
        StatusWordCase{"DirectoryAnswerWaitingIsNoDirectory", GDStep::DirectorySelect, 0x6100, S_OK, 0},
        StatusWordCase{"CodeRefused", GDStep::WriteProtection, 0x63C0, E_FAIL, msg::kWriteProtected, true},
        StatusWordCase{"CodeRefusedWithTries", GDStep::WriteProtection, 0x63CF, E_FAIL, msg::kWriteProtected,
                       true},
        StatusWordCase{"CodeBlocked", GDStep::WriteProtection, 0x6983, static_cast<HRESULT>(0x80046983),
                       msg::kCardLocked},
        StatusWordCase{"CodeAnswerWaiting", GDStep::WriteProtection, 0x6100, static_cast<HRESULT>(0x80046100),
                       msg::kCardError},
        StatusWordCase{"CodeInTransportState", GDStep::WriteProtection, 0x6985,
                       static_cast<HRESULT>(0x80046985), msg::kNotPersonalised},
        StatusWordCase{"CounterAnswerWaiting", GDStep::SignatureCounter, 0x6104, S_OK, 0},
        StatusWordCase{"CounterTransportWord", GDStep::SignatureCounter, 0x6985,
                       static_cast<HRESULT>(0x80046985), msg::kNotPersonalised},
        StatusWordCase{"CounterBusyIsNotRepeated", GDStep::SignatureCounter, 0x6F08,
                       static_cast<HRESULT>(0x80046F08), msg::kCardError}),
    RowName());

struct KeypadCase {
  const char* name;
  LONG sw;
  // What VerifyPin returns when there is no error. A cancelled entry gives false and not an
  // exception.
  bool authenticated;
  HRESULT error; // S_OK: no error
  unsigned messageId;
};

class GDKeypadVerifyTest : public GDCardTest, public ::testing::WithParamInterface<KeypadCase> {};

TEST_P(GDKeypadVerifyTest, ReaderOutcome) {
  const KeypadCase& c = GetParam();
  Script().EnablePinPad();
  // The command that goes to the reader has eight blanks where the PIN belongs, and the digits
  // typed on the keypad do not pass through the host.
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .ExpectSecureVerify("00200090082020202020202020", 6, 0, 1, c.sw);
  // The status and the directory are read after an accepted PIN. In the other outcomes the keypad
  // entry is the last traffic.
  if (c.authenticated)
    Script().Expect("80F6000100", "0000230000").Expect("00A4000C02A604", "", 0x6A82);

  if (c.error == S_OK)
    EXPECT_EQ(card.VerifyPin(nullptr, true), c.authenticated);
  else
    ExpectCardError([&] { card.VerifyPin(nullptr, true); }, c.error, c.messageId);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, GDKeypadVerifyTest,
                         ::testing::Values(KeypadCase{"Accepted", 0x9000, true, S_OK, 0},
                                           KeypadCase{"Cancelled", kZevPinEntryCancelled, false, S_OK, 0},
                                           KeypadCase{"TimedOut", kZevPinEntryTimeout, false, RPC_E_TIMEOUT,
                                                      msg::kPinPadTimeout},
                                           KeypadCase{"Blocked", 0x6983, false,
                                                      static_cast<HRESULT>(0x80046983), msg::kCardLocked}),
                         RowName());

TEST_F(GDCardTest, KeypadWithoutPinPadFailsWithTheQueryResult) {
  // The application is selected before the reader is asked for its keypad, so this command goes
  // out even though the call fails.
  Script().Expect("00A4040C09D27600007448420110", "");
  ExpectCardError([&] { card.VerifyPin(nullptr, true); }, E_NOINTERFACE);
}

TEST_F(GDCardTest, DirectoryOfThreeSlotsGivesCustomerIdsOfSlotsOneAndThree) {
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "")
      .Expect("80F6000100", "0000230000")
      .Expect("00A4000C02A604", "")
      .Expect("00B0000007", "30111031000000")
      .Expect("00B000041E", Field("CUSTOMER-ONE", 30))
      .Expect("00B000221E", Field("CUSTOMER-THREE", 30));
  ASSERT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false));
  EXPECT_EQ(card.GetContactCapacity(), 3);

  Script().Expect("00B2039400", FullContact(94).Hex());
  card.SelectContact(3);
  EXPECT_EQ(card.CurrentContact().CustomerID.View(), u"CUSTOMER-THREE");
  Script().Expect("00B2029400", FullContact(94).Hex());
  card.SelectContact(2);
  EXPECT_TRUE(card.CurrentContact().CustomerID.Empty());
  Script().Expect("00B2079400", FullContact(94).Hex());
  card.SelectContact(7);
  EXPECT_TRUE(card.CurrentContact().CustomerID.Empty());
  Script().Expect("00B2019400", FullContact(94).Hex());
  EXPECT_EQ(card.GetDefaultContactIndex(), 1);
  EXPECT_EQ(card.CurrentContact().CustomerID.View(), u"CUSTOMER-ONE");
}

struct DirectoryCase {
  const char* name;
  std::string header;
  std::string firstId; // answer to the first ID read, when the header leads to one
  HRESULT error;
  unsigned messageId;
};

class GDBadDirectoryTest : public GDCardTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(GDBadDirectoryTest, FailsWithItsError) {
  const DirectoryCase& c = GetParam();
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "")
      .Expect("80F6000100", "0000230000")
      .Expect("00A4000C02A604", "")
      .Expect("00B0000007", c.header);
  // One slot puts the first ID at offset 2, after the count and a single slot byte. The rows that
  // fail in the header have no such read.
  if (!c.firstId.empty())
    Script().Expect("00B000021E", c.firstId);
  ExpectCardError([&] { card.VerifyPin(Bstr(u"12345").Get(), false); }, c.error, c.messageId);
}

// The 7-byte header has room for a count and six slots, so seven slots contradict it. A header of
// another length is a card of an unknown kind and therefore not supported, while an ID of 29 bytes
// is a broken answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, GDBadDirectoryTest,
    ::testing::Values(DirectoryCase{"SevenSlots", "70000000000000", "", E_FAIL, msg::kCardError},
                      DirectoryCase{"SixBytes", "301110310000", "", E_NOTIMPL, msg::kCardNotSupported},
                      DirectoryCase{"EightBytes", "3011103100000000", "", E_NOTIMPL, msg::kCardNotSupported},
                      DirectoryCase{"ShortCustomerId", "10110000000000", Repeat("41", 29), E_FAIL,
                                    msg::kCardError}),
    RowName());

struct RecordCase {
  const char* name;
  std::string record;
  HRESULT error; // S_OK: the record is read
  const char16_t* service = u"";
  const char16_t* suffix = u"";
  const char16_t* bankUserId = u"";
  const char16_t* bankCode = u"";
};

class GDRecordReadTest : public GDCardTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(GDRecordReadTest, Fields) {
  const RecordCase& c = GetParam();
  test::ContactOf(card).CommunicationsAddressSuffix = Bstr(u"XX");
  Script().Expect("00B2019400", c.record);
  if (c.error != S_OK) {
    ExpectCardError([&] { card.SelectContact(1); }, c.error,
                    c.error == E_NOTIMPL ? msg::kCardNotSupported : msg::kCardError);
    return;
  }
  card.SelectContact(1);
  EXPECT_EQ(Seam(card).RecordLength(), static_cast<LONG>(c.record.size() / 2));
  EXPECT_EQ(card.CurrentContact().CommunicationsService.View(), c.service);
  EXPECT_EQ(card.CurrentContact().CommunicationsAddressSuffix.View(), c.suffix);
  EXPECT_EQ(card.CurrentContact().BankUserID.View(), c.bankUserId);
  EXPECT_EQ(card.CurrentContact().BankCode.View(), c.bankCode);
}

// Records of 94 to 256 bytes are accepted. One of 94 ends before the bank user ID, which then is
// 00000001, while a longer one with blanks there gives an empty ID. Port bytes 30 30 count as no
// port, not as 12336. A field ends at an FF byte: the bank code starts at 3, so FF at 5 leaves
// "12". An erased record still has service 2.
INSTANTIATE_TEST_SUITE_P(
    Records, GDRecordReadTest,
    ::testing::Values(
        RecordCase{"Short93", FullContact(94).Resize(93).Hex(), E_NOTIMPL},
        RecordCase{"Long257", FullContact(94).Resize(257).Hex(), E_NOTIMPL},
        RecordCase{"OddDigits", FullContact(94).Hex() + "0", E_FAIL},
        RecordCase{"NoHexDigit", "G" + FullContact(94).Hex().substr(1), E_FAIL},
        RecordCase{"Minimal94", FullContact(94).Hex(), S_OK, u"2", u"3000", u"00000001", u"12030000"},
        RecordCase{"BankUserId124", FullContact(124).Text(94, "BANKUSER").Hex(), S_OK, u"2", u"3000",
                   u"BANKUSER", u"12030000"},
        RecordCase{"PortBytes3030", FullContact(124).Byte(92, 0x30).Byte(93, 0x30).Hex(), S_OK, u"2", u"",
                   u"", u"12030000"},
        RecordCase{"ServiceOneText", FullContact(124).Byte(63, 1).Text(92, "12").Hex(), S_OK, u"1", u"12",
                   u"", u"12030000"},
        RecordCase{"OtherService", FullContact(124).Byte(63, 3).Hex(), S_OK, u"3", u"", u"", u"12030000"},
        RecordCase{"Erased", Record(124, 0xFF).Hex(), S_OK, u"2", u"", u"", u""},
        RecordCase{"FFByteEndsAField", FullContact(124).Byte(5, 0xFF).Hex(), S_OK, u"2", u"3000", u"",
                   u"12"}),
    RowName());

// A contact read from a 130-byte record, so the bytes past 124 show that they are written back.
class GDRecordWriteTest : public GDCardTest {
protected:
  void SetUp() override {
    VerifyPin();
    // The known fields end at 124, after 30 bytes of bank user ID. The six bytes behind them have
    // no field in the object, so they survive a write only if the record as read is kept.
    Script().Expect("00B2019400", FullContact(130).Text(124, "TAIL!!").Hex());
    card.SelectContact(1);
    test::PutOnContact(card, 1);
  }
};

TEST_F(GDRecordWriteTest, TcpIpPortIsWrittenBigEndianAndTheTailIsKept) {
  test::ContactOf(card).BankUserID = Bstr(u"BANKUSER");
  const std::string expected = FullContact(130).Text(94, "BANKUSER").Text(124, "TAIL!!").Hex();
  ExpectWriteProtection();
  Script().Expect("00DC019482" + expected, "").Expect("00A4000C02A604", "", 0x6A82);
  card.StoreContact(card.CurrentContact());
}

TEST_F(GDRecordWriteTest, OtherServiceWritesTheSuffixAsText) {
  test::ContactOf(card).CommunicationsService = Bstr(u"1");
  test::ContactOf(card).CommunicationsAddressSuffix = Bstr(u"12");
  const std::string expected = FullContact(130).Byte(63, 1).Text(92, "12").Text(124, "TAIL!!").Hex();
  ExpectWriteProtection();
  Script().Expect("00DC019482" + expected, "").Expect("00A4000C02A604", "", 0x6A82);
  card.StoreContact(card.CurrentContact());
}

TEST_F(GDRecordWriteTest, EraseWritesFFBytesAndEmptiesTheCustomerId) {
  test::ContactOf(card).CustomerID = Bstr(u"CUSTOMER");
  ExpectWriteProtection();
  Script().Expect("00DC019482" + Repeat("FF", 130), "").Expect("00A4000C02A604", "", 0x6A82);
  card.EraseContact();
  EXPECT_TRUE(card.CurrentContact().CustomerID.Empty());
}

TEST_F(GDRecordWriteTest, RefusedWriteDoesNotRideAlongWithTheNextOne) {
  ExpectWriteProtection();
  Script().Expect("00DC019482" + Repeat("FF", 130), "", 0x6581);
  ExpectCardError([&] { card.EraseContact(); }, static_cast<HRESULT>(0x80046581));
  test::ContactOf(card).BankUserID = Bstr(u"BANKUSER");
  Script()
      .Expect("00DC019482" + FullContact(130).Text(94, "BANKUSER").Text(124, "TAIL!!").Hex(), "")
      .Expect("00A4000C02A604", "", 0x6A82);
  card.StoreContact(card.CurrentContact());
}

TEST_F(GDCardTest, FullSizeRecordIsWrittenBackWithAnExtendedLength) {
  VerifyPin();
  Script().Expect("00B2019400", FullContact(256).Hex());
  card.SelectContact(1);
  test::PutOnContact(card, 1);
  ExpectWriteProtection();
  Script().Expect("00DC0194000100" + FullContact(256).Hex(), "").Expect("00A4000C02A604", "", 0x6A82);
  card.StoreContact(card.CurrentContact());
}

TEST_F(GDCardTest, StoreContactUpdatesTheDirectoryEntryOfTheContact) {
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .Expect(std::string("0020009008") + kPin12345, "")
      .Expect("80F6000100", "0000230000")
      .Expect("00A4000C02A604", "")
      .Expect("00B0000007", "30111031000000")
      .Expect("00B000041E", Field("ONE", 30))
      .Expect("00B000221E", Field("THREE", 30))
      .Expect("00B2029400", FullContact(94).Hex());
  ASSERT_TRUE(card.VerifyPin(Bstr(u"12345").Get(), false));
  card.SelectContact(2);
  test::PutOnContact(card, 2);
  test::ContactOf(card).CustomerID = Bstr(u"TWO");

  ExpectWriteProtection();
  Script()
      .Expect("00DC02945E" + FullContact(94).Hex(), "")
      .Expect("00A4000C02A604", "")
      .Expect("00D600015D112131" + Field("ONE", 30) + Field("TWO", 30) + Field("THREE", 30), "");
  card.StoreContact(card.CurrentContact());

  // Erasing the contact empties its entry.
  Script()
      .Expect("00DC02945E" + Repeat("FF", 94), "")
      .Expect("00A4000C02A604", "")
      .Expect("00D600013F112031" + Field("ONE", 30) + Field("THREE", 30), "");
  card.EraseContact();
}

struct OverflowCase {
  const char* name;
  bool erase;
  zev::Bstr cards::Contact::*field;
  const char16_t* value;
  bool fits;
};

class GDStoreContactLengthTest : public GDCardTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(GDStoreContactLengthTest, IsCheckedBeforeTheCodeIsPresented) {
  const OverflowCase& c = GetParam();
  Seam(card).RecordLength() = 94;
  test::PutOnContact(card, 1);
  cards::Contact contact = card.CurrentContact();
  contact.*c.field = Bstr(c.value);
  // An erase checks the texts the card object holds.
  if (c.erase)
    test::ContactOf(card) = contact;
  const auto store = [&] { c.erase ? card.EraseContact() : card.StoreContact(contact); };
  if (c.fits) {
    // A field that fits lets the store go on to the write protection, which the card refuses here.
    ExpectWriteProtection(kGDTransport, 0x6A88);
    ExpectCardError(store, static_cast<HRESULT>(0x80046A88));
  } else {
    ExpectCardError(store, DISP_E_OVERFLOW);
  }
}

// The table keeps pointers into these strings, so they have to live as long as the tests run and
// be defined ahead of it.
const std::u16string k31(31, u'x');
const std::u16string k29(29, u'x');

INSTANTIATE_TEST_SUITE_P(
    Fields, GDStoreContactLengthTest,
    ::testing::Values(
        OverflowCase{"CountryCode4", false, &cards::Contact::CountryCode, u"2800", false},
        OverflowCase{"CountryCode4OnErase", true, &cards::Contact::CountryCode, u"2800", false},
        OverflowCase{"CountryCode3", false, &cards::Contact::CountryCode, u"280", true},
        OverflowCase{"BankCode31", false, &cards::Contact::BankCode, k31.c_str(), false},
        OverflowCase{"UserId31", false, &cards::Contact::UserID, k31.c_str(), false},
        OverflowCase{"BankUserId31", false, &cards::Contact::BankUserID, k31.c_str(), false},
        OverflowCase{"CustomerId31", false, &cards::Contact::CustomerID, k31.c_str(), false},
        OverflowCase{"Address29", false, &cards::Contact::CommunicationsAddress, k29.c_str(), false},
        OverflowCase{"Service12", false, &cards::Contact::CommunicationsService, u"12", false},
        OverflowCase{"TextSuffix3", false, &cards::Contact::CommunicationsAddressSuffix, u"123", false},
        OverflowCase{"PortWithoutTcpIp", false, &cards::Contact::CommunicationsAddressSuffix, u"65535",
                     false}),
    RowName());

TEST_F(GDCardTest, TcpIpPortFitsUpTo65535) {
  Seam(card).RecordLength() = 94;
  test::PutOnContact(card, 1);
  test::ContactOf(card).CommunicationsService = Bstr(u"2");
  test::ContactOf(card).CommunicationsAddressSuffix = Bstr(u"65536");
  ExpectCardError([&] { card.StoreContact(card.CurrentContact()); }, DISP_E_OVERFLOW);
  test::ContactOf(card).CommunicationsAddressSuffix = Bstr(u"65535");
  ExpectWriteProtection(kGDTransport, 0x6A88);
  ExpectCardError([&] { card.StoreContact(card.CurrentContact()); }, static_cast<HRESULT>(0x80046A88));
}

TEST_F(GDCardTest, StoreContactWithoutARecordReadSendsNothing) {
  test::PutOnContact(card, 1);
  ExpectCardError([&] { card.StoreContact(card.CurrentContact()); }, E_FAIL, msg::kCardError);
}

TEST_F(GDCardTest, ContactIndexThatNoByteCarriesSendsNothing) {
  // The index travels as one byte of the command. 300 would be cut to 44 and read another
  // contact's record, so it is refused, and so is -1.
  ExpectCardError([&] { card.SelectContact(300); }, E_INVALIDARG);
  test::PutOnContact(card, -1);
  ExpectCardError([&] { card.GetSignatureID(); }, E_INVALIDARG);
}

TEST_F(GDCardTest, WriteProtectionIsPresentedOncePerVerifyPinAndKeptSealed) {
  VerifyPin();
  ExpectWriteProtection();
  Seam(card).VerifyWriteProtection();
  Seam(card).VerifyWriteProtection();

  // The next session presents the stored code, which is not the code in the clear.
  const std::u16string stored = PinEgValue(kGDCid);
  EXPECT_NE(stored, u"<missing>");
  EXPECT_EQ(stored.find(u"A1B2C3D4E5202020"), std::u16string::npos);
  VerifyPin();
  ExpectWriteProtection();
  Seam(card).VerifyWriteProtection();
  // Each seal has its own nonce: an unchanged value means the hive was not written again.
  EXPECT_EQ(PinEgValue(kGDCid), stored);
}

TEST_F(GDCardTest, PlainStoredCodeIsPresentedAndThenStoredSealed) {
  SetRegistryString(HKEY_CURRENT_USER, kPinEgKey, kGDCid, u"5ec2e75ec2e75ec2");
  VerifyPin();
  ExpectWriteProtection("5EC2E75EC2E75EC2");
  Seam(card).VerifyWriteProtection();

  const std::u16string stored = PinEgValue(kGDCid);
  EXPECT_NE(stored, u"<missing>");
  EXPECT_NE(stored, u"5ec2e75ec2e75ec2");
  std::string hive = ReadFile(registry.UserHive());
  std::transform(hive.begin(), hive.end(), hive.begin(), [](unsigned char ch) { return std::toupper(ch); });
  EXPECT_EQ(hive.find("5EC2E75EC2E75EC2"), std::string::npos)
      << "the code is in the user's hive in the clear";
}

TEST_F(GDCardTest, RefusedCodeStoresTheMarkerAndLaterWritesStopBeforeTheCard) {
  VerifyPin();
  ExpectWriteProtection(kGDTransport, 0x63C2);
  ExpectCardError([&] { Seam(card).VerifyWriteProtection(); }, E_FAIL, msg::kWriteProtected);
  EXPECT_EQ(PinEgValue(kGDCid), u"?");

  Seam(card).RecordLength() = 94;
  test::PutOnContact(card, 1);
  ExpectCardError([&] { card.StoreContact(card.CurrentContact()); }, E_FAIL, msg::kWriteProtected);
  GDChipcard another(channel);
  test::CidOf(another) = Bstr(kGDCid);
  ExpectCardError([&] { Seam(another).VerifyWriteProtection(); }, E_FAIL, msg::kWriteProtected);
  EXPECT_EQ(Script().PendingSteps(), 0u);
}

TEST_F(GDCardTest, ChangePinSendsOldAndNewBlocks) {
  // Eight characters are the longest PIN and fill the block without padding: eight times 39. Old
  // and new block together make the length 10.
  Script().Expect(std::string("0024009010") + kPin12345 + "3939393939393939", "");
  card.ChangePin(Bstr(u"12345").Get(), Bstr(u"99999999").Get());

  // Either PIN may be the one that is too long. The error is E_FAIL here, whereas VerifyPin gives
  // E_INVALIDARG for the same length.
  ExpectCardError([&] { card.ChangePin(Bstr(u"123456789").Get(), Bstr(u"1").Get()); }, E_FAIL,
                  msg::kPinInvalid);
  ExpectCardError([&] { card.ChangePin(Bstr(u"1").Get(), Bstr(u"123456789").Get()); }, E_FAIL,
                  msg::kPinInvalid);
}

struct ReaderChangeCase {
  const char* name;
  LONG sw;
  HRESULT result; // the result, or the error when failed
  unsigned messageId;
};

class GDChangePinOnReaderTest : public GDCardTest, public ::testing::WithParamInterface<ReaderChangeCase> {};

TEST_P(GDChangePinOnReaderTest, ReaderOutcome) {
  const ReaderChangeCase& c = GetParam();
  Script().EnableControl();
  Script()
      .Expect("00A4040C09D27600007448420110", "")
      .ExpectReaderCommand("1A521801060E002400901020202020202020202020202020202020", c.sw);
  // S_FALSE counts as success for SUCCEEDED, so a cancelled change is compared as a return value.
  // Callers that test for success alone would take it for a changed PIN.
  if (SUCCEEDED(c.result))
    EXPECT_EQ(card.ChangePinOnReader(), c.result);
  else
    ExpectCardError([&] { card.ChangePinOnReader(); }, c.result, c.messageId);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GDChangePinOnReaderTest,
    ::testing::Values(ReaderChangeCase{"Changed", 0x9000, S_OK, 0},
                      ReaderChangeCase{"Cancelled", kZevPinEntryCancelled, S_FALSE, 0},
                      ReaderChangeCase{"TimedOut", kZevPinEntryTimeout, RPC_E_TIMEOUT, msg::kPinPadTimeout},
                      ReaderChangeCase{"Blocked", 0x6983, static_cast<HRESULT>(0x80046983),
                                       msg::kCardLocked}),
    RowName());

TEST_F(GDCardTest, ChangePinOnReaderNeedsTheControlInterface) {
  // The script is empty: the control interface is asked for before the application is selected,
  // the other way round than with the keypad in VerifyPin.
  ExpectCardError([&] { card.ChangePinOnReader(); }, E_NOINTERFACE);
}

TEST_F(GDCardTest, SignatureIdIsTheCounterOfTheCurrentContact) {
  test::PutOnContact(card, 3);
  // The record number is the contact, here 3. The answer is four bytes with the most significant
  // first, so 0000002A is 42; two bytes are an error even though they would give the same number.
  Script().Expect("00B2038404", "0000002A");
  EXPECT_EQ(card.GetSignatureID(), 42);
  Script().Expect("00B2038404", "002A");
  ExpectCardError([&] { card.GetSignatureID(); }, E_FAIL, msg::kCardError);
}

TEST_F(GDCardTest, ContactDocumentHasTypeGD) {
  test::PutOnContact(card, 2);
  test::ContactOf(card).BankCode = Bstr(u"12030000");
  test::ContactOf(card).UserID = Bstr(u"USER1");
  const std::string xml = Utf8(card.GetContactXml().View());
  EXPECT_NE(xml.find("<SecurityMediaID>2</SecurityMediaID>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Type>GD</Type>"), std::string::npos) << xml;
}

} // namespace
} // namespace zev::test
