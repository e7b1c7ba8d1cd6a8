// What XmlDocument and XmlElement hold over MSXML: the DOM's own reference-counted objects.
#pragma once

#include <msxml2.h>
#include <windows.h>

#include <zev/ComPtr.h>

#include "xml/XmlDocument.h"
#include "xml/XmlElement.h"

namespace zev::xml {

struct XmlDocument::Impl {
  ComPtr<IXMLDOMDocument> doc;
};

struct XmlElement::Impl {
  ComPtr<IXMLDOMElement> element;
};

// A failed DOM call becomes a _com_error with its HRESULT.
void ThrowIfDomFailed(HRESULT hr);

} // namespace zev::xml
