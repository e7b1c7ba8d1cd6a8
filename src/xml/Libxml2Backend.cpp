/*
 * Connects the module's UTF-16 texts and owning pointers to libxml2's UTF-8 and raw nodes. A Node
 * owns its node until the tree accepts it, and elements taken out of the tree are kept by the
 * document. Failures surface as _com_error.
 */
#include "xml/Libxml2Backend.h"

#include <comdef.h>
#include <windows.h>

#include "base/OleString.h"

namespace zev::xml {

namespace {

using Buffer = std::unique_ptr<xmlBuffer, Libxml2Deleter<xmlBufferFree>>;

bool HoldsElements(xmlNodePtr node) {
  return node->type == XML_ELEMENT_NODE || node->type == XML_ENTITY_REF_NODE;
}

} // namespace

void XmlDocument::Impl::Detach(xmlNodePtr node) {
  // Unlinking comes first, because xmlFreeNode does not take a node out of its tree.
  xmlUnlinkNode(node);
  Node owned(node);
  // Text and other leaf nodes are freed on return, as no XmlElement points to one.
  if (HoldsElements(node))
    detached.push_back(std::move(owned));
}

xmlNodePtr AppendChild(xmlNodePtr parent, Node child) {
  // A text child may be merged into its neighbour; either way libxml2 has taken it.
  xmlNodePtr added = xmlAddChild(parent, child.get());
  if (!added)
    throw _com_error(E_FAIL);
  // If adding failed, child still frees the node. After a merge the node passed in is gone, so
  // only the returned pointer may be used.
  child.release();
  return added;
}

std::string ToUtf8(OleStringView text) {
  if (text.empty())
    return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures: one "ä" is 1 UTF-16 unit but gives a size of 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    throw _com_error(E_INVALIDARG);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

Bstr FromUtf8(std::string_view text) {
  if (text.empty())
    return Bstr(OLESTR(""));
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0)
    throw _com_error(E_FAIL);
  OleString wide(static_cast<std::size_t>(size), OLESTR('\0'));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return Bstr(wide);
}

std::string SerializeNode(xmlDocPtr doc, xmlNodePtr node) {
  Buffer buffer(xmlBufferCreate());
  if (!buffer)
    throw _com_error(E_OUTOFMEMORY);
  if (xmlNodeDump(buffer.get(), doc, node, 0, 0) < 0)
    throw _com_error(E_FAIL);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

} // namespace zev::xml
