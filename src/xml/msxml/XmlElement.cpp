/*
 * Returns the text MSXML gives for one element; a failed call throws.
 */
#include "xml/XmlElement.h"

#include "xml/msxml/MsxmlBackend.h"

namespace zev::xml {

XmlElement::XmlElement(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Bstr XmlElement::Xml() const {
  Bstr text;
  ThrowIfDomFailed(impl_->element->get_xml(text.Put()));
  return text;
}

} // namespace zev::xml
