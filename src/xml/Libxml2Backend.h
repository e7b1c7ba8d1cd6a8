// What XmlDocument and XmlElement hold over libxml2.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "base/OleString.h"
#include "errors/Bstr.h"
#include "xml/XmlDocument.h"
#include "xml/XmlElement.h"

namespace zev::xml {

template <auto Free> struct Libxml2Deleter {
  template <typename T> void operator()(T* p) const noexcept { Free(p); }
};

using Node = std::unique_ptr<xmlNode, Libxml2Deleter<xmlFreeNode>>;

struct XmlDocument::Impl {
  explicit Impl(xmlDocPtr document) noexcept : doc(document) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Removed nodes live on with the document: an XmlElement may still refer to one.
  void Detach(xmlNodePtr node);

  std::unique_ptr<xmlDoc, Libxml2Deleter<xmlFreeDoc>> doc;
  // Declared after doc, so freed before it: detached nodes still use the document's dictionary.
  std::vector<Node> detached;
};

struct XmlElement::Impl {
  std::shared_ptr<XmlDocument::Impl> document;
  xmlNodePtr node;
};

// libxml2 speaks UTF-8; the module's texts are UTF-16.
std::string ToUtf8(OleStringView text);
Bstr FromUtf8(std::string_view text);
// Appends child to parent; libxml2 owns it from then on.
xmlNodePtr AppendChild(xmlNodePtr parent, Node child);
// The serialisation of one node, without formatting.
std::string SerializeNode(xmlDocPtr doc, xmlNodePtr node);

} // namespace zev::xml
