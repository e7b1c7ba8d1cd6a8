#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RegistryValue.h"

namespace zev::compat {

using RegistryPath = std::vector<std::u16string>;

// The limits of Windows: a key name has at most 255 characters, a hive is at most 512 keys deep.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;

// Whether a key at `path` below a hive's root stays within both limits.
bool WithinLimits(const RegistryPath& path);

// Registry names compare without regard to case, as on Windows.
std::u16string FoldCase(const std::u16string& name);

// A key of a hive with its subkeys and values, both indexed by their case-folded names and
// remembering the spelling they were created with.
struct RegistryNode {
  std::u16string name;
  std::map<std::u16string, std::unique_ptr<RegistryNode>> keys;
  std::map<std::u16string, RegistryValue> values;

  RegistryNode* Find(const RegistryPath& path);
  const RegistryNode* Find(const RegistryPath& path) const;
  // Creates the missing keys along the path.
  RegistryNode& Create(const RegistryPath& path);
  // Removes the subkey at `path` with everything below it; false when there is none.
  bool Remove(const RegistryPath& path);
};

} // namespace zev::compat
