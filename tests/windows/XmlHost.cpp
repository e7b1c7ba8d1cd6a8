// The XML tools over MSXML, as the module uses them: documents, parse errors and child texts.
// Prints one line per check and "OK" last when every check held; the exit code is the number of
// failed checks.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <comdef.h>
#include <cstdio>
#include <string>

#include "base/Bstr.h"
#include "errors/svCOM.h"
#include "xml/XmlTools.h"
#include "xml/msxml/MsxmlBackend.h"

using zev::Bstr;
using zev::OleString;
using namespace zev::xml;

namespace {

int failures = 0;

void Check(bool good, const std::string& what) {
  std::printf("%s: %s\n", good ? "pass" : "FAIL", what.c_str());
  if (!good)
    ++failures;
}

OleString Text(const Bstr& b) {
  return OleString(b.View());
}

// The serialisation without the line breaks and tabs Wine's DOM puts between elements.
OleString Compact(const Bstr& b) {
  OleString out;
  for (const wchar_t c : b.View())
    if (c != L'\r' && c != L'\n' && c != L'\t')
      out.push_back(c);
  return out;
}

XmlElement Root() {
  return LoadXML(Bstr(L"<Contact/>").Get()).value().DocumentElement();
}

OleString NamespaceOf(const XmlElement& element) {
  Bstr uri;
  element.Backend()->element->get_namespaceURI(uri.Put());
  return Text(uri);
}

void Documents() {
  std::optional<XmlDocument> document = LoadXML(Bstr(L"<Contact/>").Get());
  Check(document && Text(document->DocumentElement().Xml()) == L"<Contact/>", "<Contact/> loads as its root");
  VARIANT_BOOL children = VARIANT_TRUE;
  document->DocumentElement().Backend()->element->hasChildNodes(&children);
  Check(children == VARIANT_FALSE, "the root has no children");
  Check(!LoadXML(nullptr) && !LoadXML(Bstr(L"").Get()), "a null or empty text gives no document");
  Check(Text(CreateXmlDocument().Xml()).empty(), "a new document is empty");
}

void ParseErrors() {
  struct Case {
    const char* name;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"unclosed root", L"<Contact>"}, {"mismatched end tag", L"<a></b>"}, {"text after the root", L"<a/>x"}};
  for (const Case& c : cases) {
    try {
      LoadXML(Bstr(c.text).Get());
      Check(false, std::string("parse error: ") + c.name);
    } catch (const svCOM::Exception& e) {
      // Code, reason, line and column are the DOM's own (Wine's msxml3 says E_FAIL, "error", 0, 0).
      const Bstr description = Bstr::Attach(e.GetDescription());
      const OleString text = Text(description);
      const bool good = FAILED(e.Code()) && text.rfind(L"Error loading XML: ", 0) == 0 &&
                        text.find(L" at Line: ") != OleString::npos &&
                        text.find(L" Column: ") != OleString::npos && text.back() == L'.' &&
                        text.find(L"\r\n") == OleString::npos;
      Check(good, std::string("parse error: ") + c.name);
      if (!good)
        std::printf("    0x%08lX %ls\n", static_cast<unsigned long>(e.Code()), text.c_str());
    }
  }
}

void ChildTexts() {
  XmlElement root = Root();
  SetChildText(root, "UserID", Bstr(L"FIRST"));
  SetChildText(root, "UserID", Bstr(L"SECOND"));
  Check(Compact(root.Xml()) == L"<Contact><UserID>SECOND</UserID></Contact>",
        "a second text replaces the first");

  Check(Text(SetChildText(Root(), "Name", Bstr(L"")).Xml()) == L"<Name/>", "an empty text leaves no content");
  Check(Text(SetChildText(Root(), "Name",
                          Bstr(OleString(L"A\x01"
                                         L"B\0C",
                                         5)))
                 .Xml()) == L"<Name>AB</Name>",
        "control characters are left out and the text ends at a zero");
  Check(Text(SetChildText(Root(), "Name",
                          "M\xFC"
                          "ller")
                 .Xml()) == L"<Name>M\u00fcller</Name>",
        "narrow text is read in the ANSI code page");

  // Prefixed names need the selection namespaces, which Wine's msxml3 cannot read when line breaks
  // separate the declarations: selectSingleNode then fails with E_FAIL. Their namespaces are
  // tested on Linux; here the name without a prefix.
  XmlElement plain = SetChildText(Root(), "Plain", Bstr(L"x"));
  Check(NamespaceOf(plain).empty(), "an element without a prefix has no namespace");
}

} // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return 2;
  try {
    Documents();
    ParseErrors();
    ChildTexts();
  } catch (const svCOM::Exception& e) {
    Check(false, "unexpected svCOM exception " + std::to_string(static_cast<unsigned long>(e.Code())));
  } catch (const std::exception& e) {
    Check(false, std::string("unexpected exception: ") + e.what());
  } catch (const _com_error& e) {
    Check(false, "unexpected DOM failure " + std::to_string(static_cast<unsigned long>(e.Error())));
  } catch (...) {
    Check(false, "unexpected exception");
  }
  CoUninitialize();
  if (failures == 0)
    std::printf("OK\n");
  return failures;
}
