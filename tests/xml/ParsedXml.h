// The module's serialised XML read back with an independent reader, to check what a host sees.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <oleauto.h>

#include <libxml/tree.h>

namespace zev::xml::test {

class ParsedXml {
public:
  struct Child {
    std::string name; // qualified as written
    std::string namespaceUri;
    std::string text;
    bool operator==(const Child&) const = default;
  };

  explicit ParsedXml(BSTR xml);

  bool Ok() const { return doc_ != nullptr; }
  std::string RootName() const;
  std::vector<Child> Children() const;

private:
  struct Free {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
  };
  std::unique_ptr<xmlDoc, Free> doc_;
};

// UTF-16 to UTF-8, for comparing texts.
std::string Utf8(std::u16string_view text);

} // namespace zev::xml::test
