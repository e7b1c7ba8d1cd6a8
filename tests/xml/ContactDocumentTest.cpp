/*
 * Builds contact documents from a filled set of fields and checks which elements appear, in which
 * order and with which text. Most tests read the result back through ParsedXml, which hides
 * escaping and layout; others compare the serialised text itself to pin these down. The field
 * structure borrows its strings from the fixture, so a test changes the fixture's strings first
 * and collects the fields afterwards. The parameterised cases cover contacts without a usable bank
 * code or user ID.
 */
#include "xml/ContactDocument.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ParsedXml.h"

namespace zev::xml {
namespace {

using test::ParsedXml;
using Child = ParsedXml::Child;

// A full contact; the fields point into this fixture's BSTRs.
class ContactDocumentTest : public testing::Test {
protected:
  // Get() hands out pointers owned by the fixture's members. Assigning a new Bstr to a member
  // afterwards would leave the old pointer in the structure, so call this after such changes and
  // use the result while the fixture lives.
  ContactDocumentFields Fields(const char* type, bool zka) {
    ContactDocumentFields f;
    f.SecurityMediaID = 2;
    f.Type = type;
    f.CountryCode = countryCode.Get();
    f.BankCode = bankCode.Get();
    f.UserID = userID.Get();
    f.CustomerID = customerID.Get();
    f.BankUserID = bankUserID.Get();
    f.HasZkaElements = zka;
    f.BankHash = bankHash.Get();
    f.BankName = bankName.Get();
    f.KeyTransmitStatus = keyTransmitStatus.Get();
    f.CommunicationsService = service.Get();
    f.CommunicationsAddress = address.Get();
    f.CommunicationsAddressSuffix = suffix.Get();
    return f;
  }

  // The expectations do not stop the test: XML that cannot be parsed is reported with its text,
  // and the empty child list then fails the caller's comparison too.
  static std::vector<Child> Children(const Bstr& xml) {
    ParsedXml parsed(xml.Get());
    EXPECT_TRUE(parsed.Ok()) << xml.ToAnsi();
    EXPECT_EQ(parsed.RootName(), "Contact");
    return parsed.Children();
  }

  // customerID is empty on purpose, to show that an empty field still gets its element. bankName
  // holds characters that XML must escape.
  Bstr countryCode{u"280"}, bankCode{u"12030000"}, userID{u"user1"}, customerID{u""}, bankUserID{u"bu"},
      bankHash{u"00112233445566778899AABBCCDDEEFF00112233"}, bankName{u"Bank & Co <Nord>"},
      keyTransmitStatus{u"1"}, service{u"2"}, address{u"hbci.example.org"}, suffix{u"3000"};
};

// The bank hash, bank name and transmit status are filled here as well; HasZkaElements being false
// is what keeps them out.
TEST_F(ContactDocumentTest, OrlanetContactInTableOrder) {
  const Bstr xml = BuildContactDocument(Fields("Orlanet", false));
  const std::vector<Child> expected = {
      {"SecurityMediaID", "", "2"},
      {"Type", "", "Orlanet"},
      {"CountryCode", "", "280"},
      {"BankCode", "", "12030000"},
      {"UserID", "", "user1"},
      {"CustomerID", "", ""},
      {"BankUserID", "", "bu"},
      {"CommunicationsService", "", "2"},
      {"CommunicationsAddress", "", "hbci.example.org"},
      {"CommunicationsAddressSuffix", "", "3000"},
  };
  EXPECT_EQ(Children(xml), expected);
}

TEST_F(ContactDocumentTest, ZkaElementsBetweenBankUserIDAndCommunicationsService) {
  const Bstr xml = BuildContactDocument(Fields("ZKA", true));
  const std::vector<Child> expected = {
      {"SecurityMediaID", "", "2"},
      {"Type", "", "ZKA"},
      {"CountryCode", "", "280"},
      {"BankCode", "", "12030000"},
      {"UserID", "", "user1"},
      {"CustomerID", "", ""},
      {"BankUserID", "", "bu"},
      {"BankHash", "", "00112233445566778899AABBCCDDEEFF00112233"},
      {"BankName", "", "Bank & Co <Nord>"},
      {"KeyTransmitStatus", "", "1"},
      {"CommunicationsService", "", "2"},
      {"CommunicationsAddress", "", "hbci.example.org"},
      {"CommunicationsAddressSuffix", "", "3000"},
  };
  EXPECT_EQ(Children(xml), expected);
  const std::string text = xml.ToAnsi();
  // Looked up in the raw text, because the parser turns the entities back into characters and the
  // comparison above cannot see them.
  EXPECT_NE(text.find("<BankName>Bank &amp; Co &lt;Nord&gt;</BankName>"), std::string::npos) << text;
}

TEST_F(ContactDocumentTest, SerialisedTextHasNoDeclarationAndEndsInLineBreak) {
  // Set before Fields is called below, which picks up the pointers of these new strings.
  bankCode = Bstr(u"1");
  userID = Bstr(u"2");
  const std::string text = BuildContactDocument(Fields("GD", false)).ToAnsi();
  EXPECT_EQ(text, "<Contact><SecurityMediaID>2</SecurityMediaID><Type>GD</Type><CountryCode>280</CountryCode>"
                  "<BankCode>1</BankCode><UserID>2</UserID><CustomerID/><BankUserID>bu</BankUserID>"
                  "<CommunicationsService>2</CommunicationsService>"
                  "<CommunicationsAddress>hbci.example.org</CommunicationsAddress>"
                  "<CommunicationsAddressSuffix>3000</CommunicationsAddressSuffix></Contact>\r\n");
}

TEST_F(ContactDocumentTest, TextsEndAtZeroCharacter) {
  // The length is given because a plain literal would end at the zero: 4 + 1 + 4 = 9 characters,
  // of which "host" should remain.
  address = Bstr(std::u16string_view(u"host\0junk", 9));
  const std::vector<Child> children = Children(BuildContactDocument(Fields("GD", false)));
  ASSERT_EQ(children.size(), 10u);
  // Index 8 is the address: seven elements up to BankUserID, then the service at index 7.
  EXPECT_EQ(children[8], (Child{"CommunicationsAddress", "", "host"}));
}

// One contact that lacks a bank code or user ID, with the index it is given and how that index
// should be written.
struct IncompleteCase {
  const char* name;
  std::u16string_view bankCode;
  std::u16string_view userID;
  LONG index;
  const char* expectedIndex;
};

// One empty value is enough to drop the other elements. A zero as first character counts as empty,
// since texts end there; its literal is split because "\01203" would be read as the octal escape
// \012 followed by "03". The last row shows that the index is written with its sign.
const IncompleteCase kIncompleteCases[] = {
    {"EmptyBankCode", u"", u"user1", 3, "3"},
    {"EmptyUserID", u"12030000", u"", 3, "3"},
    {"BankCodeStartsWithZeroCharacter",
     std::u16string_view(u"\0"
                         "1203",
                         5),
     u"user1", 3, "3"},
    {"NegativeIndex", u"", u"", -1, "-1"},
};

class ContactDocumentIncompleteTest : public ContactDocumentTest,
                                      public testing::WithParamInterface<IncompleteCase> {};

TEST_P(ContactDocumentIncompleteTest, OnlySecurityMediaID) {
  const IncompleteCase& c = GetParam();
  bankCode = Bstr(c.bankCode);
  userID = Bstr(c.userID);
  // Everything else is filled and the ZKA elements are switched on, so their absence comes from
  // the missing bank code or user ID alone.
  ContactDocumentFields fields = Fields("ZKA", true);
  fields.SecurityMediaID = c.index;
  EXPECT_EQ(BuildContactDocument(fields).ToAnsi(),
            std::string("<Contact><SecurityMediaID>") + c.expectedIndex + "</SecurityMediaID></Contact>\r\n");
}

// A null pointer gives the same empty element as an empty string. The count stays 10, so positions
// do not shift when a field is missing.
TEST_F(ContactDocumentTest, NullFieldsGiveEmptyElements) {
  ContactDocumentFields fields = Fields("GD", false);
  fields.CountryCode = nullptr;
  fields.CommunicationsAddressSuffix = nullptr;
  const std::vector<Child> children = Children(BuildContactDocument(fields));
  ASSERT_EQ(children.size(), 10u);
  EXPECT_EQ(children[2], (Child{"CountryCode", "", ""}));
  EXPECT_EQ(children[9], (Child{"CommunicationsAddressSuffix", "", ""}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ContactDocumentIncompleteTest, testing::ValuesIn(kIncompleteCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace zev::xml
