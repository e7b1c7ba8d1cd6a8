/*
 * Holds a hive's keys as a tree and walks it by path, one case-folded name per level. Find, Create
 * and Remove share the FoldCase index, so a lookup that skipped folding would miss existing
 * entries. An empty path means the node itself.
 */
#include "RegistryNode.h"

#include <utility>

namespace zev::compat {

std::u16string FoldCase(const std::u16string& name) {
  std::u16string folded = name;
  for (char16_t& c : folded) {
    // Lower case lies 0x20 above upper case in these ranges: 0xE9 becomes 0xC9. 0xF7 is the
    // division sign, which has no upper case.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      c = static_cast<char16_t>(c - 0x20);
    } else if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
      // Latin Extended-A pairs: upper case even, lower case odd here, the reverse in the next ranges.
      c = static_cast<char16_t>(c & ~1u);
    } else if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && (c & 1u) == 0) {
      // Here the lower case is the even one, so 0x13A becomes 0x139. Characters outside the
      // handled ranges stay as they are and compare exactly.
      c = static_cast<char16_t>(c - 1);
    }
  }
  return folded;
}

bool WithinLimits(const RegistryPath& path) {
  if (path.size() > kMaxKeyDepth)
    return false;
  for (const std::u16string& part : path)
    if (part.size() > kMaxKeyNameLength)
      return false;
  return true;
}

RegistryNode* RegistryNode::Find(const RegistryPath& path) {
  // as_const selects the const overload; without it this function would call itself forever.
  return const_cast<RegistryNode*>(std::as_const(*this).Find(path));
}

const RegistryNode* RegistryNode::Find(const RegistryPath& path) const {
  const RegistryNode* node = this;
  for (const std::u16string& part : path) {
    const auto child = node->keys.find(FoldCase(part));
    if (child == node->keys.end())
      return nullptr;
    node = child->second.get();
  }
  return node;
}

RegistryNode& RegistryNode::Create(const RegistryPath& path) {
  RegistryNode* node = this;
  for (const std::u16string& part : path) {
    // Indexing inserts an empty pointer for a missing name, which is filled at once. An existing
    // key keeps its first spelling.
    auto& child = node->keys[FoldCase(part)];
    if (!child) {
      child = std::make_unique<RegistryNode>();
      child->name = part;
    }
    node = child.get();
  }
  return *node;
}

bool RegistryNode::Remove(const RegistryPath& path) {
  // A node cannot remove itself, since its parent owns it.
  if (path.empty())
    return false;
  RegistryNode* parent = Find(RegistryPath(path.begin(), path.end() - 1));
  return parent && parent->keys.erase(FoldCase(path.back())) > 0;
}

} // namespace zev::compat
