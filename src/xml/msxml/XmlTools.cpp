/*
 * Creates, loads and edits documents through MSXML. The first creation settles which DOM class the
 * process uses, and each document is then given the same parse and selection settings before any
 * text is loaded. LoadXML builds on that and turns a rejected text into an error with reason and
 * position. SetChildText finds a child by XPath or creates it, using the same prefixes for both,
 * then replaces its text.
 */
#include "xml/XmlTools.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <comdef.h>

#include "base/OleString.h"
#include "config/TraceLog.h"
#include "errors/svCOM.h"
#include "xml/msxml/MsxmlBackend.h"

namespace zev::xml {

namespace {

constexpr char kErrorSource[] = "XmlTools";
constexpr DWORD kAllServers = 0x17;
constexpr LONG kElementNode = 1;

// The class IDs of the MSXML 5.0 and 4.0 documents, and IXMLDOMDocument2, which the SDK's uuid
// library does not carry.
constexpr CLSID kDOMDocument50 = {
    0x88d969e5, 0xf192, 0x11d4, {0xa6, 0x5f, 0x00, 0x40, 0x96, 0x32, 0x51, 0xe5}};
constexpr CLSID kDOMDocument40 = {
    0x88d969c0, 0xf192, 0x11d4, {0xa6, 0x5f, 0x00, 0x40, 0x96, 0x32, 0x51, 0xe5}};
constexpr IID kIXMLDOMDocument2 = {
    0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

enum class DomChoice { Undetermined, Msxml5, Msxml4, XmlDom };
// Process-wide, set by the first document and never reset; a race between two first calls
// at most repeats the fallback.
DomChoice domChoice = DomChoice::Undetermined;

HRESULT CreateDocument(DomChoice choice, ComPtr<IXMLDOMDocument>& doc) {
  CLSID clsid{};
  switch (choice) {
  case DomChoice::Msxml5:
    clsid = kDOMDocument50;
    break;
  case DomChoice::Msxml4:
    clsid = kDOMDocument40;
    break;
  default:
    // This class is looked up by its ProgID, so a missing registration already fails here, before
    // any creation.
    if (const HRESULT hr = CLSIDFromProgID(OLESTR("Microsoft.XMLDOM"), &clsid); FAILED(hr))
      return hr;
    break;
  }
  return CoCreateInstance(clsid, nullptr, kAllServers, IID_IXMLDOMDocument, doc.PutVoid());
}

// The first call tries 5.0, then 4.0, then Microsoft.XMLDOM, and records each choice before trying
// it. If 5.0 fails and 4.0 works, later calls go straight to 4.0. If all three fail, the last
// choice stays, and later calls try only Microsoft.XMLDOM.
HRESULT CreateChosenDocument(ComPtr<IXMLDOMDocument>& doc) {
  if (domChoice != DomChoice::Undetermined)
    return CreateDocument(domChoice, doc);
  domChoice = DomChoice::Msxml5;
  HRESULT hr = CreateDocument(domChoice, doc);
  if (FAILED(hr)) {
    config::TraceLog("Using XML Document fallback to MSXML2::DOMDocument40\r\n");
    domChoice = DomChoice::Msxml4;
    hr = CreateDocument(domChoice, doc);
  }
  if (FAILED(hr)) {
    config::TraceLog("Using XML Document fallback to Microsoft.XMLDOM\r\n");
    domChoice = DomChoice::XmlDom;
    hr = CreateDocument(domChoice, doc);
  }
  return hr;
}

struct SelectionNamespace {
  const char* prefix;
  const char* uri;
};
constexpr SelectionNamespace kSelectionNamespaces[] = {
    {"enc", kEncryptionNamespace}, {"fintstype", kTypesNamespace}, {"trans", kTransactionsNamespace}};

// The namespace a prefix of the selection stands for; none for any other name.
const char* NamespaceOfName(std::string_view name) {
  const std::size_t colon = name.find(':');
  // For "enc:Name" the colon is at 3 and "enc" matches the first entry. A name without a colon and
  // one with an unknown prefix both reach the final return.
  if (colon != std::string_view::npos)
    for (const SelectionNamespace& ns : kSelectionNamespaces)
      if (name.substr(0, colon) == ns.prefix)
        return ns.uri;
  return "";
}

// MSXML takes the namespaces as xmlns declarations separated by white space. The prefixes must
// match kSelectionNamespaces, or an element created under a prefix would not be found by the same
// name.
std::string SelectionNamespaces() {
  return std::string("xmlns:enc='") + kEncryptionNamespace + "'\r\n" + "xmlns:fintstype='" + kTypesNamespace +
         "'\r\n" + "xmlns:trans='" + kTransactionsNamespace + "'";
}

void SetProperty(IXMLDOMDocument2& doc, const OLECHAR* name, const std::string& value) {
  const Bstr text = Bstr::FromAnsi(value);
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_BSTR;
  // The variant only borrows the string, which text frees; clearing the variant as well would free
  // it twice.
  variant.bstrVal = text.Get();
  ThrowIfDomFailed(doc.setProperty(Bstr(name).Get(), variant));
}

// XML 1.0 cannot carry most control characters, not even as character references: one of them in
// a card text would make the whole document unreadable, so they are left out.
bool IsXmlCharacter(OLECHAR c) {
  return c == OLESTR('\t') || c == OLESTR('\n') || c == OLESTR('\r') ||
         (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

// Stops at the first zero character and drops what XML cannot carry: A, 0x01, B, 0, C becomes
// "AB".
Bstr XmlText(OleStringView text) {
  OleString characters;
  for (const OLECHAR c : text.substr(0, text.find(OLESTR('\0'))))
    if (IsXmlCharacter(c))
      characters.push_back(c);
  return Bstr(characters);
}

std::string_view FirstLine(std::string_view text) {
  // Cutting at the line break keeps the position on the same line as the reason; a text without
  // one is kept whole.
  return text.substr(0, text.find("\r\n"));
}

[[noreturn]] void ThrowParseError(IXMLDOMDocument& doc) {
  ComPtr<IXMLDOMParseError> error;
  if (FAILED(doc.get_parseError(error.Put())) || !error)
    throw svCOM::Error(E_NOINTERFACE, "No ParseError Interface", kErrorSource, __LINE__);
  Bstr reason;
  // The results of the getters below are not checked, so these values stand in the error if one of
  // them fails.
  LONG code = E_FAIL;
  LONG line = 0;
  LONG column = 0;
  error->get_reason(reason.Put());
  error->get_errorCode(&code);
  error->get_line(&line);
  error->get_linepos(&column);
  char position[64];
  std::snprintf(position, sizeof position, " at Line: %ld Column: %ld.", static_cast<long>(line),
                static_cast<long>(column));
  const std::string message = "Error loading XML: " + std::string(FirstLine(reason.ToAnsi())) + position;
  throw svCOM::Error(static_cast<HRESULT>(code), message.c_str(), kErrorSource, __LINE__);
}

} // namespace

XmlDocument CreateXmlDocument() {
  ComPtr<IXMLDOMDocument> doc;
  if (const HRESULT hr = CreateChosenDocument(doc); FAILED(hr))
    throw svCOM::Error(hr, "Failed to create MSXML Document", kErrorSource, __LINE__);
  // These settings act on parsing, so they must be in place before LoadXML passes the text in.
  ThrowIfDomFailed(doc->put_async(VARIANT_FALSE));
  ThrowIfDomFailed(doc->put_validateOnParse(VARIANT_FALSE));
  ThrowIfDomFailed(doc->put_resolveExternals(VARIANT_FALSE));
  ThrowIfDomFailed(doc->put_preserveWhiteSpace(VARIANT_TRUE));
  ComPtr<IXMLDOMDocument2> doc2;
  // A document without IXMLDOMDocument2 is accepted and keeps its own selection defaults.
  if (SUCCEEDED(doc.As(kIXMLDOMDocument2, doc2)) && doc2) {
    SetProperty(*doc2.Get(), OLESTR("SelectionLanguage"), "XPath");
    SetProperty(*doc2.Get(), OLESTR("SelectionNamespaces"), SelectionNamespaces());
  }
  return XmlDocument(std::make_shared<XmlDocument::Impl>(XmlDocument::Impl{std::move(doc)}));
}

std::optional<XmlDocument> LoadXML(BSTR xml) {
  // Created before the length check, so a missing DOM is reported even for an empty text.
  XmlDocument document = CreateXmlDocument();
  if (SysStringLen(xml) == 0) {
    config::TraceLog("LoadXML called with zero XML Document\r\n");
    return std::nullopt;
  }
  IXMLDOMDocument& doc = *document.Backend()->doc.Get();
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (const HRESULT hr = doc.loadXML(xml, &loaded); FAILED(hr))
    throw svCOM::ErrorInfo(hr, kErrorSource, __LINE__);
  // For malformed text loadXML returns S_FALSE, which is no failure code; only this flag shows it.
  if (loaded != VARIANT_TRUE)
    ThrowParseError(doc);
  return document;
}

XmlElement SetChildText(const XmlElement& parent, const char* name, Bstr text) {
  IXMLDOMElement& parentElement = *parent.Backend()->element.Get();
  const std::string_view fullName(name);
  const Bstr path = Bstr::FromAnsi(fullName);
  ComPtr<IXMLDOMNode> node;
  // No match is S_FALSE with a null node, so it does not throw and leads to creation below.
  ThrowIfDomFailed(parentElement.selectSingleNode(path.Get(), node.Put()));
  if (!node) {
    ComPtr<IXMLDOMDocument> owner;
    ThrowIfDomFailed(parentElement.get_ownerDocument(owner.Put()));
    if (!owner)
      throw _com_error(E_FAIL);
    // createNode is used because createElement cannot put the element into a namespace.
    VARIANT type;
    VariantInit(&type);
    type.vt = VT_I4;
    type.lVal = kElementNode;
    ComPtr<IXMLDOMNode> created;
    // In the namespace its prefix stands for in the selection, so that the same name selects it again.
    ThrowIfDomFailed(
        owner->createNode(type, path.Get(), Bstr::FromAnsi(NamespaceOfName(fullName)).Get(), created.Put()));
    // The appended node comes back in node, so found and created children take the same path from
    // here.
    ThrowIfDomFailed(parentElement.appendChild(created.Get(), node.Put()));
    if (!node)
      throw _com_error(E_FAIL);
  }
  ComPtr<IXMLDOMElement> element;
  // The path may also select something other than an element, such as an attribute; this query
  // then fails and throws.
  ThrowIfDomFailed(node.As(IID_IXMLDOMElement, element));
  // Setting the text replaces all content of the element, child elements included.
  ThrowIfDomFailed(element->put_text(XmlText(text.View()).Get()));
  return XmlElement(std::make_shared<XmlElement::Impl>(XmlElement::Impl{std::move(element)}));
}

XmlElement SetChildText(const XmlElement& parent, const char* name, const char* text) {
  // A null text counts as empty, so the child exists afterwards and has no text.
  return SetChildText(parent, name, Bstr::FromAnsi(text ? text : ""));
}

} // namespace zev::xml
