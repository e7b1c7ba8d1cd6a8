#include "xml/XmlTools.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <comdef.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "base/OleString.h"
#include "config/TraceLog.h"
#include "errors/svCOM.h"
#include "xml/Libxml2Backend.h"

namespace zev::xml {

namespace {

constexpr char kErrorSource[] = "XmlTools";
// The platform DOM reports parse errors in this range; libxml2's parser error numbers fit below 0x1000.
constexpr unsigned long kParseErrorBase = 0xC00CE000;
// No network, no external entities, no DTD loading; whitespace is kept.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct SelectionNamespace {
  const char* prefix;
  const char* uri;
};
constexpr SelectionNamespace kSelectionNamespaces[] = {
    {"enc", kEncryptionNamespace}, {"fintstype", kTypesNamespace}, {"trans", kTransactionsNamespace}};

using ParserContext = std::unique_ptr<xmlParserCtxt, Libxml2Deleter<xmlFreeParserCtxt>>;
using XPathContext = std::unique_ptr<xmlXPathContext, Libxml2Deleter<xmlXPathFreeContext>>;
using XPathObject = std::unique_ptr<xmlXPathObject, Libxml2Deleter<xmlXPathFreeObject>>;
using Document = std::unique_ptr<xmlDoc, Libxml2Deleter<xmlFreeDoc>>;

const xmlChar* Utf8(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

void InitialiseLibxml2() {
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
}

// XPath errors are the caller's to report, not libxml2's to print.
void IgnoreError(void*, xmlErrorPtr) {}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

[[noreturn]] void ThrowParseError(const xmlError& error) {
  if (error.code == XML_ERR_OK)
    throw svCOM::Error(E_NOINTERFACE, "No ParseError Interface", kErrorSource, __LINE__);
  const std::string reason = FromUtf8(FirstLine(error.message ? error.message : "")).ToAnsi();
  char position[64];
  std::snprintf(position, sizeof position, " at Line: %d Column: %d.", error.line, error.int2);
  const std::string message = "Error loading XML: " + reason + position;
  const HRESULT code =
      static_cast<HRESULT>(kParseErrorBase | (static_cast<unsigned long>(error.code) & 0xFFF));
  throw svCOM::Error(code, message.c_str(), kErrorSource, __LINE__);
}

xmlNodePtr SelectSingleElement(xmlNodePtr parent, const char* path) {
  XPathContext context(xmlXPathNewContext(parent->doc));
  if (!context)
    throw _com_error(E_OUTOFMEMORY);
  context->node = parent;
  context->error = IgnoreError;
  for (const SelectionNamespace& ns : kSelectionNamespaces) {
    if (xmlXPathRegisterNs(context.get(), Utf8(ns.prefix), Utf8(ns.uri)) != 0)
      throw _com_error(E_OUTOFMEMORY);
  }
  XPathObject result(xmlXPathEvalExpression(Utf8(path), context.get()));
  if (!result || result->type != XPATH_NODESET)
    throw _com_error(E_FAIL);
  if (xmlXPathNodeSetIsEmpty(result->nodesetval))
    return nullptr;
  xmlNodePtr node = xmlXPathNodeSetItem(result->nodesetval, 0);
  if (node->type != XML_ELEMENT_NODE)
    throw _com_error(E_NOINTERFACE);
  return node;
}

const SelectionNamespace* NamespaceOfPrefix(std::string_view prefix) {
  for (const SelectionNamespace& ns : kSelectionNamespaces)
    if (prefix == ns.prefix)
      return &ns;
  return nullptr;
}

// The declaration of ns in scope at parent, else a new one on element.
xmlNsPtr DeclaredNamespace(xmlNodePtr parent, xmlNodePtr element, const SelectionNamespace& ns) {
  xmlNsPtr inScope = xmlSearchNs(parent->doc, parent, Utf8(ns.prefix));
  if (inScope && inScope->href && xmlStrEqual(inScope->href, Utf8(ns.uri)))
    return inScope;
  xmlNsPtr declared = xmlNewNs(element, Utf8(ns.uri), Utf8(ns.prefix));
  if (!declared)
    throw _com_error(E_OUTOFMEMORY);
  return declared;
}

xmlNodePtr AppendElement(xmlNodePtr parent, std::string_view name) {
  const std::size_t colon = name.find(':');
  // The element goes into the namespace its prefix stands for in the selection, so that the same
  // name selects it again; any other name, prefix included, is the element's name as it is.
  const SelectionNamespace* ns =
      colon == std::string_view::npos ? nullptr : NamespaceOfPrefix(name.substr(0, colon));
  const std::string nodeName(ns ? name.substr(colon + 1) : name);
  Node element(xmlNewDocNode(parent->doc, nullptr, Utf8(nodeName.c_str()), nullptr));
  if (!element)
    throw _com_error(E_OUTOFMEMORY);
  if (ns)
    xmlSetNs(element.get(), DeclaredNamespace(parent, element.get(), *ns));
  return AppendChild(parent, std::move(element));
}

// XML 1.0 cannot carry most control characters, not even as character references: one of them in
// a card text would make the whole document unreadable, so they are left out.
bool IsXmlCharacter(OLECHAR c) {
  return c == OLESTR('\t') || c == OLESTR('\n') || c == OLESTR('\r') ||
         (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

void ReplaceText(XmlDocument::Impl& document, xmlNodePtr element, OleStringView text) {
  while (element->children)
    document.Detach(element->children);
  OleString characters;
  for (const OLECHAR c : text.substr(0, text.find(OLESTR('\0'))))
    if (IsXmlCharacter(c))
      characters.push_back(c);
  const std::string utf8 = ToUtf8(characters);
  if (utf8.empty())
    return;
  Node textNode(xmlNewDocTextLen(element->doc, Utf8(utf8.c_str()), static_cast<int>(utf8.size())));
  if (!textNode)
    throw _com_error(E_OUTOFMEMORY);
  AppendChild(element, std::move(textNode));
}

XmlDocument MakeDocument(Document doc) {
  auto impl = std::make_shared<XmlDocument::Impl>(doc.get());
  doc.release();
  return XmlDocument(std::move(impl));
}

} // namespace

XmlDocument CreateXmlDocument() {
  InitialiseLibxml2();
  Document doc(xmlNewDoc(Utf8("1.0")));
  if (!doc)
    throw svCOM::Error(E_OUTOFMEMORY, "Failed to create MSXML Document", kErrorSource, __LINE__);
  return MakeDocument(std::move(doc));
}

std::optional<XmlDocument> LoadXML(BSTR xml) {
  XmlDocument document = CreateXmlDocument();
  if (SysStringLen(xml) == 0) {
    config::TraceLog("LoadXML called with zero XML Document\r\n");
    return std::nullopt;
  }

  const std::string text = ToUtf8(OleStringView(xml, SysStringLen(xml)));
  ParserContext parser(xmlNewParserCtxt());
  if (!parser)
    throw svCOM::ErrorInfo(E_OUTOFMEMORY, kErrorSource, __LINE__);
  // The text is UTF-16 in memory: any encoding its declaration names no longer applies.
  Document parsed(xmlCtxtReadMemory(parser.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                    "UTF-8", kParseOptions));
  if (!parsed || !parser->wellFormed || !parser->nsWellFormed)
    ThrowParseError(parser->lastError);

  document.Backend()->doc = std::move(parsed);
  return document;
}

XmlElement SetChildText(const XmlElement& parent, const char* name, Bstr text) {
  const XmlElement::Impl& parentImpl = *parent.Backend();
  xmlNodePtr element = SelectSingleElement(parentImpl.node, name);
  if (!element)
    element = AppendElement(parentImpl.node, name);
  ReplaceText(*parentImpl.document, element, text.View());
  return XmlElement(std::make_shared<XmlElement::Impl>(XmlElement::Impl{parentImpl.document, element}));
}

XmlElement SetChildText(const XmlElement& parent, const char* name, const char* text) {
  return SetChildText(parent, name, Bstr::FromAnsi(text ? text : ""));
}

} // namespace zev::xml
