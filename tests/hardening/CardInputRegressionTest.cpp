// Findings of the fuzz targets, kept as tests of the behaviour they fixed.
#include <gtest/gtest.h>

#include <string>

#include "base/Bstr.h"
#include "xml/ContactDocument.h"
#include "xml/XmlTools.h"

namespace zev::test {
namespace {

// A card text with a character XML 1.0 cannot carry made the whole contact document unreadable;
// such characters are now left out, everything else stays as the card has it.
TEST(CardInputRegressionTest, ContactDocumentStaysReadableWithControlCharactersInCardTexts) {
  struct {
    const char* name;
    std::u16string userId;
    const char16_t* element;
  } const cases[] = {
      {"start of heading", u"US\u0001ER1", u"<UserID>USER1</UserID>"},
      {"escape and delete", u"\u001BUSER\u007F1", u"<UserID>USER\u007F1</UserID>"},
      {"tab and line feed kept", u"USER\t1\n", u"<UserID>USER\t1\n</UserID>"},
      {"only control characters", u"\u0002\u0003", u"<UserID/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bstr bankCode(u"12030000");
    const Bstr userId(c.userId);
    xml::ContactDocumentFields fields;
    fields.SecurityMediaID = 1;
    fields.Type = "GD";
    fields.BankCode = bankCode.Get();
    fields.UserID = userId.Get();
    const Bstr document = xml::BuildContactDocument(fields);
    EXPECT_TRUE(xml::LoadXML(document.Get()).has_value());
    EXPECT_NE(document.View().find(c.element), std::u16string_view::npos) << document.ToAnsi();
  }
}

} // namespace
} // namespace zev::test
