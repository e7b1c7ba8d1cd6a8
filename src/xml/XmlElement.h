#pragma once

#include <memory>

#include "base/Bstr.h"

namespace zev::xml {

// An element of a DOM document; copies refer to the same element and keep its document alive.
class XmlElement {
public:
  // The backend's element; only the backend sees inside.
  struct Impl;

  explicit XmlElement(std::shared_ptr<Impl> impl) noexcept;

  // The element's own serialisation.
  Bstr Xml() const;

  const std::shared_ptr<Impl>& Backend() const noexcept { return impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace zev::xml
