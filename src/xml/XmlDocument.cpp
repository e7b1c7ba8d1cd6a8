/*
 * Gives out the root element and the text of a libxml2 document. Each element shares the
 * document's implementation, so the tree outlives the XmlDocument it came from.
 */
#include "xml/XmlDocument.h"

#include <comdef.h>

#include "xml/Libxml2Backend.h"

namespace zev::xml {

XmlDocument::XmlDocument(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

XmlElement XmlDocument::DocumentElement() const {
  xmlNodePtr root = xmlDocGetRootElement(impl_->doc.get());
  if (!root)
    throw _com_error(E_FAIL);
  return XmlElement(std::make_shared<XmlElement::Impl>(XmlElement::Impl{impl_, root}));
}

Bstr XmlDocument::Xml() const {
  std::string text;
  // Comments and processing instructions beside the root are siblings here and are written too.
  for (xmlNodePtr node = impl_->doc->children; node; node = node->next) {
    text += SerializeNode(impl_->doc.get(), node);
    text += "\r\n";
  }
  return FromUtf8(text);
}

} // namespace zev::xml
