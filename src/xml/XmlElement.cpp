/*
 * Serialises one element of a libxml2 tree through the document that owns it.
 */
#include "xml/XmlElement.h"

#include "xml/Libxml2Backend.h"

namespace zev::xml {

XmlElement::XmlElement(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Bstr XmlElement::Xml() const {
  return FromUtf8(SerializeNode(impl_->document->doc.get(), impl_->node));
}

} // namespace zev::xml
