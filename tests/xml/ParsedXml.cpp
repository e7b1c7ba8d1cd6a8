/*
 * Converts UTF-16 text to UTF-8, parses it with libxml2 and lists the direct children of the root
 * as plain strings. The constructor does the conversion and parsing, and the accessors walk the
 * tree it keeps. If parsing fails there is no tree: the root name and child list are then empty,
 * so callers check Ok() to tell this from an empty document.
 */
#include "ParsedXml.h"

#include <libxml/parser.h>

namespace zev::xml::test {

std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a surrogate pair and skips its second half: D83D DD11 gives 0x10000 + 0xF400 + 0x111 =
    // U+1F511, written below as F0 9F 94 91. A high surrogate at the very end has no partner and
    // takes the three-byte branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

ParsedXml::ParsedXml(BSTR xml) {
  // The BSTR's own length is used, so a zero character inside the text reaches the parser instead
  // of hiding what follows it.
  const std::string text = Utf8(xml ? std::u16string_view(xml, SysStringLen(xml)) : std::u16string_view());
  doc_.reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

std::string ParsedXml::RootName() const {
  xmlNodePtr root = xmlDocGetRootElement(doc_.get());
  return root ? reinterpret_cast<const char*>(root->name) : "";
}

std::vector<ParsedXml::Child> ParsedXml::Children() const {
  std::vector<Child> children;
  xmlNodePtr root = xmlDocGetRootElement(doc_.get());
  // Skips text between elements, such as line breaks.
  for (xmlNodePtr node = root ? root->children : nullptr; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    Child child;
    // libxml2 keeps prefix and local name apart; they are joined to give the name as written.
    if (node->ns && node->ns->prefix)
      child.name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":";
    child.name += reinterpret_cast<const char*>(node->name);
    if (node->ns)
      child.namespaceUri = reinterpret_cast<const char*>(node->ns->href);
    // Returns a new string that includes the text of nested elements; it must be freed with
    // xmlFree after copying.
    xmlChar* content = xmlNodeGetContent(node);
    if (content)
      child.text = reinterpret_cast<const char*>(content);
    xmlFree(content);
    children.push_back(std::move(child));
  }
  return children;
}

} // namespace zev::xml::test
