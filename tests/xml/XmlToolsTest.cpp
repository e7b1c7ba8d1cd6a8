#include "xml/XmlTools.h"

#include <comdef.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ParsedXml.h"
#include "errors/svCOM.h"

namespace {

std::vector<std::string> traces;

} // namespace

// Stands in for libkavio's trace entry, so the test sees every trace text.
extern "C" void KavioTrace(const char* text) {
  traces.emplace_back(text);
}

namespace zev::xml {
namespace {

using test::ParsedXml;

// For tests that need a document: an empty result becomes an exception, which fails the test
// instead of letting it read an empty optional.
XmlDocument Load(std::u16string_view text) {
  std::optional<XmlDocument> document = LoadXML(Bstr(text).Get());
  if (!document)
    throw std::runtime_error("no document");
  return std::move(*document);
}

std::u16string Text(const Bstr& b) {
  return std::u16string(b.View());
}

TEST(LoadXMLTest, ContactRootWithoutChildren) {
  const XmlDocument document = Load(u"<Contact/>");
  EXPECT_EQ(Text(document.DocumentElement().Xml()), u"<Contact/>");
  // The document's text ends in a line break, while that of its root element does not.
  EXPECT_EQ(Text(document.Xml()), u"<Contact/>\r\n");
}

TEST(LoadXMLTest, WhitespaceIsKept) {
  const std::u16string text = u"<a>\n  <b> x </b>\n</a>";
  EXPECT_EQ(Text(Load(text).Xml()), text + u"\r\n");
}

TEST(LoadXMLTest, NullOrEmptyTextGivesNoDocumentAndATrace) {
  traces.clear();
  EXPECT_FALSE(LoadXML(nullptr));
  EXPECT_FALSE(LoadXML(Bstr(u"").Get()));
  ASSERT_EQ(traces.size(), 2u);
  for (const std::string& trace : traces) {
    // Compares the end only, because each trace starts with a part up to "]" that this test leaves
    // open.
    EXPECT_TRUE(trace.ends_with("]\r\nLoadXML called with zero XML Document\r\n")) << trace;
  }
}

// A text that cannot be parsed and the line on which the error should be reported.
struct ParseErrorCase {
  const char* name;
  const char16_t* text;
  int line;
};

const ParseErrorCase kParseErrorCases[] = {
    {"MismatchedEndTag", u"<a></b>", 1}, {"UnclosedElementOnThirdLine", u"<a>\n<b/>\n<c>", 3},
    {"UndeclaredPrefix", u"<x:a/>", 1},  {"NotXmlAtAll", u"hello", 1},
    {"TwoRoots", u"<a/><b/>", 1},
};

class LoadXMLParseErrorTest : public testing::TestWithParam<ParseErrorCase> {};

// libxml2's reasons end in a line break; only the first line goes into the message.
TEST_P(LoadXMLParseErrorTest, ReadableMessageWithPosition) {
  const ParseErrorCase& c = GetParam();
  try {
    LoadXML(Bstr(c.text).Get());
    FAIL() << "no error";
  } catch (const svCOM::Error& e) {
    // Splits the code into a fixed upper part and the lower 12 bits, which may vary with the error
    // but must not be zero.
    EXPECT_EQ(static_cast<unsigned long>(e.Code()) & 0xFFFFF000, 0xC00CE000);
    EXPECT_NE(static_cast<unsigned long>(e.Code()) & 0xFFF, 0u);
    EXPECT_STREQ(e.File(), "XmlTools");
    EXPECT_GT(e.Line(), 0);
    const Bstr description = Bstr::Attach(e.GetDescription());
    const std::string message = description.ToAnsi();
    // The whole message must match, so nothing may follow the final full stop. The reason may not
    // contain a line break, and the line number is captured for the comparison below; the column
    // may be any number.
    static const std::regex format(R"(Error loading XML: [^\r\n]+ at Line: (\d+) Column: \d+\.)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, format)) << message;
    EXPECT_EQ(std::stoi(m[1]), c.line) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadXMLParseErrorTest, testing::ValuesIn(kParseErrorCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LoadXMLTest, MismatchedTagMessage) {
  try {
    LoadXML(Bstr(u"<Contact></Kontakt>").Get());
    FAIL() << "no error";
  } catch (const svCOM::Error& e) {
    // The text has 9 + 10 = 19 characters, so column 20 is the position just after the end tag.
    EXPECT_EQ(Bstr::Attach(e.GetDescription()).ToAnsi(),
              "Error loading XML: Opening and ending tag mismatch: Contact line 1 and Kontakt at Line: 1 "
              "Column: 20.");
  }
}

// Neither an external entity nor an external DTD may be read; the marker is in both files.
TEST(LoadXMLTest, ExternalEntitiesAndDtdAreNotLoaded) {
  // The process ID in the name keeps test programs running at the same time out of each other's
  // folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zev-xml-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "secret.txt") << "MARKER";
  // The DTD could leak in two ways: through a default attribute on the root or through the entity
  // y. Both carry the marker, so one search covers them.
  std::ofstream(folder / "external.dtd") << "<!ATTLIST a leaked CDATA \"MARKER\">\n<!ENTITY y \"MARKER\">\n";
  const std::string base = "file://" + folder.string();
  const std::string entity = "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + base + "/secret.txt\">]><a>&x;</a>";
  const std::string dtd = "<!DOCTYPE a SYSTEM \"" + base + "/external.dtd\"><a>&y;</a>";

  for (const std::string& text : {entity, dtd}) {
    try {
      std::optional<XmlDocument> document = LoadXML(Bstr::FromAnsi(text).Get());
      ASSERT_TRUE(document);
      EXPECT_EQ(document->Xml().ToAnsi().find("MARKER"), std::string::npos) << document->Xml().ToAnsi();
    } catch (const svCOM::Error&) {
      // Refusing the document is as good as not loading what it refers to.
    }
  }
  std::filesystem::remove_all(folder);
}

// Gives each test its own empty root. document is declared before root because members are
// initialised in that order and root is taken from it.
class SetChildTextTest : public testing::Test {
protected:
  XmlDocument document = Load(u"<Root/>");
  XmlElement root = document.DocumentElement();
};

TEST_F(SetChildTextTest, SecondCallReplacesTheText) {
  // The first text is narrow and the second a BSTR, so this also shows that both overloads find
  // the same element.
  SetChildText(root, "Name", "first");
  const XmlElement element = SetChildText(root, "Name", Bstr(u"second"));
  EXPECT_EQ(Text(element.Xml()), u"<Name>second</Name>");
  EXPECT_EQ(Text(document.Xml()), u"<Root><Name>second</Name></Root>\r\n");
}

TEST_F(SetChildTextTest, EmptyTextLeavesNoContent) {
  // The element already has a text here, so the empty one must remove it; the line after tests an
  // element that is new and a Bstr without content.
  SetChildText(root, "Name", "first");
  EXPECT_EQ(Text(SetChildText(root, "Name", "").Xml()), u"<Name/>");
  EXPECT_EQ(Text(SetChildText(root, "Other", Bstr()).Xml()), u"<Other/>");
}

TEST_F(SetChildTextTest, TextEndsAtZeroCharacter) {
  EXPECT_EQ(Text(SetChildText(root, "Name", Bstr(std::u16string_view(u"ab\0cd", 5))).Xml()),
            u"<Name>ab</Name>");
}

// A child name as passed in, and the qualified name and namespace a reader should then see. An
// empty namespace means the element is in none.
struct NamespaceCase {
  const char* name;
  const char* childName;
  const char* expectedName;
  const char* expectedNamespace;
};

const NamespaceCase kNamespaceCases[] = {
    {"TypesPrefix", "fintstype:Amount", "fintstype:Amount", kTypesNamespace},
    {"NoPrefix", "Amount", "Amount", ""},
    {"EncPrefix", "enc:Amount", "enc:Amount", kEncryptionNamespace},
    {"TransPrefix", "trans:Amount", "trans:Amount", kTransactionsNamespace},
};

class SetChildTextNamespaceTest : public SetChildTextTest,
                                  public testing::WithParamInterface<NamespaceCase> {};

// Parses the serialised document rather than asking the element, so the namespace must be declared
// in the text a host receives.
TEST_P(SetChildTextNamespaceTest, ElementNamespace) {
  const NamespaceCase& c = GetParam();
  SetChildText(root, c.childName, "12");
  ParsedXml parsed(document.Xml().Get());
  ASSERT_TRUE(parsed.Ok());
  const std::vector<ParsedXml::Child> expected = {{c.expectedName, c.expectedNamespace, "12"}};
  EXPECT_EQ(parsed.Children(), expected);
}

// The second call selects the element the first one created: one element with the second text.
TEST_P(SetChildTextNamespaceTest, ElementIsFoundAgain) {
  const NamespaceCase& c = GetParam();
  SetChildText(root, c.childName, "1");
  SetChildText(root, c.childName, "2");
  // A different name must add a second element behind the first and leave its text alone.
  SetChildText(root, "Other", "3");
  ParsedXml parsed(document.Xml().Get());
  ASSERT_TRUE(parsed.Ok());
  const std::vector<ParsedXml::Child> expected = {{c.expectedName, c.expectedNamespace, "2"},
                                                  {"Other", "", "3"}};
  EXPECT_EQ(parsed.Children(), expected);
}

// Hosts' XPath queries name these URIs whole: only the host part is ours to choose.
TEST(BankingNamespaceTest, PathsAreThoseHostsQuery) {
  EXPECT_EQ(std::string(kTypesNamespace), ZEV_XML_SCHEMA_ROOT "/spec/xmlschema/4.0/final/types");
  EXPECT_EQ(std::string(kTransactionsNamespace),
            ZEV_XML_SCHEMA_ROOT "/spec/xmlschema/4.0/final/transactions");
  EXPECT_EQ(std::string(ZEV_XML_SCHEMA_ROOT).find('/', std::string("http://").size()), std::string::npos)
      << "the configured root is a host, its path is fixed";
}

INSTANTIATE_TEST_SUITE_P(Cases, SetChildTextNamespaceTest, testing::ValuesIn(kNamespaceCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Both elements have the local name Amount and differ in their namespace, so the last call must
// create a new element and not overwrite the prefixed one.
TEST_F(SetChildTextTest, TypesElementIsFoundAgain) {
  SetChildText(root, "fintstype:Amount", "1");
  SetChildText(root, "fintstype:Amount", "2");
  SetChildText(root, "Amount", "3");
  ParsedXml parsed(document.Xml().Get());
  ASSERT_TRUE(parsed.Ok());
  const std::vector<ParsedXml::Child> expected = {{"fintstype:Amount", kTypesNamespace, "2"},
                                                  {"Amount", "", "3"}};
  EXPECT_EQ(parsed.Children(), expected);
}

TEST_F(SetChildTextTest, SpecialAndNonAsciiCharactersRoundTrip) {
  // Covers UTF-8 lengths of one to four bytes; the last character is a surrogate pair in UTF-16.
  const std::u16string text = u"A & B <C> \"D\" M\u00FCller \u20AC \U0001F511";
  SetChildText(root, "Name", Bstr(text));
  const std::string serialised = document.Xml().ToAnsi();
  // Checks the escaping in the raw text, since the parser below undoes it.
  EXPECT_NE(serialised.find("A &amp; B &lt;C&gt;"), std::string::npos) << serialised;
  ParsedXml parsed(document.Xml().Get());
  ASSERT_TRUE(parsed.Ok());
  ASSERT_EQ(parsed.Children().size(), 1u);
  EXPECT_EQ(parsed.Children()[0].text, test::Utf8(text));
  // Loading the output and writing it again must change nothing, so the final line break is not
  // doubled either.
  EXPECT_EQ(Text(Load(Text(document.Xml())).Xml()), Text(document.Xml()));
}

TEST_F(SetChildTextTest, NarrowTextUsesAnsiCodePage) {
  // Byte 0x80 is the euro sign in Windows-1252 but a control character in Latin-1, so it tells the
  // two apart.
  SetChildText(root, "Name", "M\xFCller \x80");
  EXPECT_EQ(Text(document.Xml()), u"<Root><Name>M\u00FCller \u20AC</Name></Root>\r\n");
}

// An element handle outlives its removal from the tree, as a DOM reference does.
TEST_F(SetChildTextTest, ReplacedElementStaysUsable) {
  const XmlElement outer = SetChildText(root, "Outer", "x");
  const XmlElement inner = SetChildText(outer, "Inner", "y");
  // Setting the text of Outer replaces its content and so takes Inner out of the tree, while the
  // handle to Inner is still held.
  SetChildText(root, "Outer", "z");
  EXPECT_EQ(Text(inner.Xml()), u"<Inner>y</Inner>");
  EXPECT_EQ(Text(document.Xml()), u"<Root><Outer>z</Outer></Root>\r\n");
}

TEST(XmlElementTest, KeepsItsDocumentAlive) {
  // Declared outside the block so that it outlives the document handle and the temporary root
  // handle.
  std::optional<XmlElement> child;
  {
    const XmlDocument document = Load(u"<Root/>");
    child = SetChildText(document.DocumentElement(), "Name", "x");
  }
  // Adding a child goes further than reading: it needs the document to create the new element.
  EXPECT_EQ(Text(SetChildText(*child, "Inner", "y").Xml()), u"<Inner>y</Inner>");
}

// A child name that cannot be used and the error code expected for it.
struct DomFailureCase {
  const char* name;
  const char* childName;
  HRESULT expected;
};

// The name is evaluated as an XPath expression, and each row fails at a different point: an
// unknown prefix, broken syntax, a number instead of nodes, and a node that is found but is not an
// element.
const DomFailureCase kDomFailureCases[] = {
    {"UndeclaredPrefix", "other:Name", E_FAIL},
    {"NotAnXPath", "Name[", E_FAIL},
    {"NotANodeSet", "1+1", E_FAIL},
    {"NotAnElement", "text()", E_NOINTERFACE},
};

class SetChildTextFailureTest : public SetChildTextTest,
                                public testing::WithParamInterface<DomFailureCase> {};

TEST_P(SetChildTextFailureTest, ThrowsComError) {
  const DomFailureCase& c = GetParam();
  // The parent needs a text of its own so that "text()" finds a node; that node is then refused as
  // an element.
  XmlElement parent = SetChildText(root, "Parent", "text");
  try {
    SetChildText(parent, c.childName, "x");
    FAIL() << "no error";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetChildTextFailureTest, testing::ValuesIn(kDomFailureCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace zev::xml
