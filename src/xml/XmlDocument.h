#pragma once

#include <memory>

#include "base/Bstr.h"

namespace zev::xml {

class XmlElement;

// A DOM document. Copies refer to the same document, like references to one DOM object; elements
// taken from it keep it alive.
class XmlDocument {
public:
  // The backend's document; only the backend sees inside.
  struct Impl;

  explicit XmlDocument(std::shared_ptr<Impl> impl) noexcept;

  // The root element; a document without one is a DOM failure (_com_error).
  XmlElement DocumentElement() const;
  // The serialised document: each top-level node followed by "\r\n", no XML declaration.
  Bstr Xml() const;

  const std::shared_ptr<Impl>& Backend() const noexcept { return impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace zev::xml
