/*
 * Reads the root element and the text of an MSXML document, with failed calls thrown as
 * _com_error.
 */
#include "xml/XmlDocument.h"

#include <comdef.h>

#include "xml/XmlElement.h"
#include "xml/msxml/MsxmlBackend.h"

namespace zev::xml {

XmlDocument::XmlDocument(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

XmlElement XmlDocument::DocumentElement() const {
  ComPtr<IXMLDOMElement> root;
  ThrowIfDomFailed(impl_->doc->get_documentElement(root.Put()));
  // Without a root MSXML answers S_FALSE and a null pointer, which passes the check above.
  if (!root)
    throw _com_error(E_FAIL);
  return XmlElement(std::make_shared<XmlElement::Impl>(XmlElement::Impl{std::move(root)}));
}

Bstr XmlDocument::Xml() const {
  Bstr text;
  ThrowIfDomFailed(impl_->doc->get_xml(text.Put()));
  return text;
}

} // namespace zev::xml
