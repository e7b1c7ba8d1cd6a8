/*
 * Implements the Win32 registry functions on top of hive files. The exported functions at the end
 * turn their names into UTF-16 and call one shared helper for the W and A forms, inside Guarded.
 * Each helper resolves the handle to a RegistryKey; reads walk its readFrom hives in order through
 * VisitNodes, while changes go to its writeTo hive as a function passed to HiveFile::Update. That
 * function sees the hive as it is under the lock, so decisions that depend on the current content
 * belong inside it.
 */
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>

#include <windows.h>

#include "RegistryKey.h"
#include "Unicode.h"

namespace {

using zev::compat::RegistryKey;
using zev::compat::RegistryNode;
using zev::compat::RegistryPath;
using zev::compat::RegistryValue;

// Key names separate their parts with '\'; empty parts (doubled or trailing separators) are skipped.
RegistryPath SplitPath(const std::u16string& subKey) {
  // For "A\B" the parts end at 1 and 3, then start becomes 4 and the loop stops. Empty text passes
  // once and adds nothing; the empty path stands for the key itself.
  RegistryPath path;
  std::size_t start = 0;
  while (start <= subKey.size()) {
    std::size_t end = subKey.find(u'\\', start);
    if (end == std::u16string::npos)
      end = subKey.size();
    if (end > start)
      path.push_back(subKey.substr(start, end - start));
    start = end + 1;
  }
  return path;
}

std::u16string Wide(LPCWSTR text) {
  // Null and empty become the same text; callers for which they differ must test the pointer
  // first.
  return text ? std::u16string(text) : std::u16string();
}
std::u16string Wide(LPCSTR text) {
  return text ? zev::compat::AnsiToUtf16(text) : std::u16string();
}

// Calls visit(node) with the key in each hive it is read from that has it, in reading order, until
// visit returns true; `hive` keeps the hive last read alive for what visit took from it. The status
// of a hive that cannot be read ends the walk.
template <typename Visit>
LONG VisitNodes(const RegistryKey& key, std::shared_ptr<const RegistryNode>& hive, Visit visit) {
  for (const RegistryKey::Place& place : key.readFrom) {
    // Each round replaces the tree in `hive`, so a visitor that keeps a pointer into a node must
    // return true to stop there, or the pointer may dangle.
    const LONG status = place.hive.Read(hive);
    if (status != ERROR_SUCCESS)
      return status;
    if (const RegistryNode* node = hive->Find(place.path); node && visit(*node))
      break;
  }
  // Also the result when no hive has the key: callers learn that from whether visit was called.
  return ERROR_SUCCESS;
}

// Whether any hive the key is read from has it; `status` is the error of a hive that cannot be read.
bool KeyExists(const RegistryKey& key, LONG& status) {
  std::shared_ptr<const RegistryNode> hive;
  bool found = false;
  // The assignment is also the visitor's result, so the walk stops at the first hive that has the
  // key.
  status = VisitNodes(key, hive, [&](const RegistryNode&) { return found = true; });
  return found && status == ERROR_SUCCESS;
}

// The key below hKey that an open or a create names, and whether a hive has it; the result handle
// is cleared first.
LONG Named(HKEY hKey, const std::u16string& subKey, REGSAM samDesired, PHKEY phkResult,
           std::optional<RegistryKey>& key, bool& exists) {
  // Tested before the handle is cleared through it. From then on a failing open or create leaves
  // the caller with a null handle.
  if (!phkResult)
    return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  const auto parent = RegistryKey::FromHandle(hKey);
  if (!parent)
    return ERROR_INVALID_HANDLE;
  // samDesired becomes the access of the new key, which SetValue and DeleteValue check later.
  key = parent->Below(SplitPath(subKey), samDesired);
  LONG status = ERROR_SUCCESS;
  exists = KeyExists(*key, status);
  return status;
}

LONG OpenKey(HKEY hKey, const std::u16string& subKey, REGSAM samDesired, PHKEY phkResult) {
  std::optional<RegistryKey> named;
  bool exists = false;
  if (const LONG status = Named(hKey, subKey, samDesired, phkResult, named, exists); status != ERROR_SUCCESS)
    return status;
  const RegistryKey& key = *named;
  // A predefined root opens even when no hive file has any content yet.
  if (!exists && !key.predefined)
    return ERROR_FILE_NOT_FOUND;
  *phkResult = key.Open();
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY hKey, const std::u16string& subKey, REGSAM samDesired, PHKEY phkResult,
               LPDWORD disposition) {
  std::optional<RegistryKey> named;
  bool existed = false;
  LONG status = Named(hKey, subKey, samDesired, phkResult, named, existed);
  if (status != ERROR_SUCCESS)
    return status;
  const RegistryKey& key = *named;
  // Without this test an update could store a hive that ParseKey refuses afterwards, for example
  // one with a name of 256 characters or a path of 513 keys.
  if (!zev::compat::WithinLimits(key.writeTo.path))
    return ERROR_INVALID_PARAMETER;
  // An existing key is opened without taking the lock or rewriting the file.
  if (!existed) {
    status = key.writeTo.hive.Update([&](RegistryNode& root) {
      // Existence was tested before the lock was taken. If another process has made the key since,
      // Create keeps it and what it holds, as it adds only missing keys.
      root.Create(key.writeTo.path);
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS)
      return status;
  }
  // Written after the update succeeded, so a failed create leaves the caller's variable alone.
  if (disposition)
    *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *phkResult = key.Open();
  return ERROR_SUCCESS;
}

// The bytes a query hands out: REG_SZ as UTF-16 or ANSI text with its terminator.
std::string ValueBytes(const RegistryValue& value, bool ansi) {
  if (value.type != REG_SZ)
    return std::string(value.bytes.begin(), value.bytes.end());
  // The terminator is part of the string's size, so it counts in the length reported to the
  // caller.
  if (ansi)
    return zev::compat::Utf16ToAnsi(value.text) + '\0';
  // "ab" takes (2 + 1) * 2 = 6 bytes; the fill with zeros already provides the terminator.
  std::string bytes((value.text.size() + 1) * sizeof(char16_t), '\0');
  std::memcpy(bytes.data(), value.text.data(), value.text.size() * sizeof(char16_t));
  return bytes;
}

LONG QueryValue(HKEY hKey, const std::u16string& name, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData,
                bool ansi) {
  // A buffer without its size cannot be filled within bounds. A size without a buffer is a valid
  // question for the length.
  if (lpData && !lpcbData)
    return ERROR_INVALID_PARAMETER;
  const auto key = RegistryKey::FromHandle(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  // Value by value, the first hive whose key has it wins: the machine's values show through the user's.
  std::shared_ptr<const RegistryNode> hive;
  // Points into the tree that `hive` holds, so `hive` must live until ValueBytes has made its
  // copy.
  const RegistryValue* value = nullptr;
  bool keyFound = false;
  const LONG status = VisitNodes(*key, hive, [&](const RegistryNode& node) {
    keyFound = true;
    const auto found = node.values.find(zev::compat::FoldCase(name));
    // Having the key but not the value sends the walk on to the next hive.
    if (found == node.values.end())
      return false;
    value = &found->second;
    return true;
  });
  if (status != ERROR_SUCCESS)
    return status;
  // A handle can outlive its key: when no hive has the key any more the answer is
  // ERROR_KEY_DELETED, while a missing value in an existing key is ERROR_FILE_NOT_FOUND. A
  // predefined root never counts as deleted.
  if (!value)
    return keyFound || key->predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  const std::string bytes = ValueBytes(*value, ansi);
  // Set before the size test, so the caller learns the type even when the buffer is too small.
  if (lpType)
    *lpType = value->type;
  if (!lpcbData)
    return ERROR_SUCCESS;
  const auto needed = static_cast<DWORD>(bytes.size());
  // A wide "ab" needs 6 bytes: with a buffer of 4 nothing is copied, the size becomes 6 and the
  // caller can try again. With a null buffer only the size is stored.
  if (lpData && *lpcbData < needed) {
    *lpcbData = needed;
    return ERROR_MORE_DATA;
  }
  if (lpData)
    std::memcpy(lpData, bytes.data(), bytes.size());
  *lpcbData = needed;
  return ERROR_SUCCESS;
}

// The key in `root`, the locked hive it is written to; when only another hive has it
// (HKEY_CLASSES_ROOT), it is created there. Null with ERROR_KEY_DELETED when no hive has it any
// more: decided under the lock, so a key another process has just deleted is not created again.
RegistryNode* WritableNode(const RegistryKey& key, RegistryNode& root, LONG& status) {
  status = ERROR_SUCCESS;
  // The usual case: the key is in the hive being changed and no other file needs reading.
  if (RegistryNode* node = root.Find(key.writeTo.path))
    return node;
  // A predefined root counts as present, so its path is created without looking at the other
  // hives.
  bool elsewhere = key.predefined;
  std::shared_ptr<const RegistryNode> hive;
  for (const RegistryKey::Place& place : key.readFrom) {
    // The hive being written is already in `root`, read under the lock, and did not have the key.
    // Once one hive has it, the others need no reading.
    if (elsewhere || place.hive.Path() == key.writeTo.hive.Path())
      continue;
    status = place.hive.Read(hive);
    if (status != ERROR_SUCCESS)
      return nullptr;
    elsewhere = hive->Find(place.path) != nullptr;
  }
  if (!elsewhere) {
    status = ERROR_KEY_DELETED;
    return nullptr;
  }
  // Created in the tree being updated, so the new key and its first value are stored together.
  return &root.Create(key.writeTo.path);
}

// Checks the input and builds the whole value before Update, so the lock is held only to find the
// key and store.
LONG SetValue(HKEY hKey, const std::u16string& name, DWORD type, const BYTE* data, DWORD size, bool ansi) {
  const auto key = RegistryKey::FromHandle(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  // Null data with size 0 is allowed and stores an empty REG_SZ or REG_BINARY.
  if (!data && size)
    return ERROR_INVALID_PARAMETER;
  RegistryValue value;
  value.name = name;
  value.type = type;
  if (type == REG_SZ) {
    // Stored as text: up to the first terminator, or all of it when there is none.
    if (ansi) {
      const char* text = reinterpret_cast<const char*>(data);
      // The data may be null when size is 0, so strnlen is called only for a size above that.
      value.text = zev::compat::AnsiToUtf16(std::string_view(text, size ? strnlen(text, size) : 0));
    } else {
      // The size counts bytes: 5 bytes give 2 characters and the odd last byte is dropped.
      value.text.resize(size / sizeof(char16_t));
      if (!value.text.empty())
        std::memcpy(value.text.data(), data, value.text.size() * sizeof(char16_t));
      // c_str adds a terminator after the last character, so the search ends inside the string
      // even when the caller's data had none.
      value.text.resize(std::char_traits<char16_t>::length(value.text.c_str()));
    }
  } else if ((type == REG_DWORD && size == sizeof(DWORD)) || type == REG_BINARY) {
    value.bytes.assign(data, data + size);
  } else {
    // Other types, and a REG_DWORD that is not exactly four bytes, have no form in the hive file.
    return ERROR_INVALID_PARAMETER;
  }
  return key->writeTo.hive.Update([&](RegistryNode& root) -> LONG {
    LONG status = ERROR_SUCCESS;
    RegistryNode* node = WritableNode(*key, root, status);
    if (!node)
      return status;
    // Replaces a value whose name differs only in case, and the spelling kept with it.
    node->values[zev::compat::FoldCase(name)] = value;
    return ERROR_SUCCESS;
  });
}

LONG DeleteValue(HKEY hKey, const std::u16string& name) {
  const auto key = RegistryKey::FromHandle(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE))
    return ERROR_ACCESS_DENIED;
  return key->writeTo.hive.Update([&](RegistryNode& root) -> LONG {
    RegistryNode* node = root.Find(key->writeTo.path);
    // Looks only in the hive the key is written to: a value that is visible from another hive is
    // not found here. The error also keeps Update from storing an unchanged file.
    if (!node || !node->values.erase(zev::compat::FoldCase(name)))
      return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
  });
}

LONG DeleteTree(HKEY hKey, const std::u16string& subKey, bool withSubKey) {
  const auto key = RegistryKey::FromHandle(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  const RegistryPath sub = SplitPath(subKey);
  return key->writeTo.hive.Update([&](RegistryNode& root) -> LONG {
    // An empty subkey, or one of separators alone, is treated like a null one: the key is emptied,
    // not removed.
    if (withSubKey && !sub.empty()) {
      RegistryPath path = key->writeTo.path;
      // Appends the subkey to the path of the handle's key, as paths are counted from the root of
      // the hive.
      path.insert(path.end(), sub.begin(), sub.end());
      return root.Remove(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    // Without a subkey the key itself stays and loses its subkeys and values.
    RegistryNode* node = root.Find(key->writeTo.path);
    if (!node)
      return ERROR_FILE_NOT_FOUND;
    node->keys.clear();
    node->values.clear();
    return ERROR_SUCCESS;
  });
}

LONG DeleteKey(HKEY hKey, const std::u16string& subKey) {
  const auto key = RegistryKey::FromHandle(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  const RegistryPath sub = SplitPath(subKey);
  // An empty path would name the handle's own key, which this call must not delete.
  if (sub.empty())
    return ERROR_INVALID_PARAMETER;
  RegistryPath path = key->writeTo.path;
  path.insert(path.end(), sub.begin(), sub.end());
  return key->writeTo.hive.Update([&](RegistryNode& root) -> LONG {
    const RegistryNode* node = root.Find(path);
    if (!node)
      return ERROR_FILE_NOT_FOUND;
    // Only a key without subkeys can be deleted this way; its values go with it. Test and removal
    // run in one update, so no other process can add a subkey between them.
    if (!node->keys.empty())
      return ERROR_ACCESS_DENIED;
    root.Remove(path);
    return ERROR_SUCCESS;
  });
}

LONG QueryInfoKey(HKEY hKey, LPDWORD subKeys, LPDWORD values) {
  const auto key = RegistryKey::FromHandle(hKey);
  if (!key)
    return ERROR_INVALID_HANDLE;
  // Sets of folded names merge the hives: a subkey "Run" in the user's hive and "RUN" in the
  // machine's count as one.
  std::set<std::u16string> keyNames, valueNames;
  bool found = key->predefined;
  std::shared_ptr<const RegistryNode> hive;
  const LONG status = VisitNodes(*key, hive, [&](const RegistryNode& node) {
    found = true;
    for (const auto& [folded, child] : node.keys)
      keyNames.insert(folded);
    for (const auto& [folded, value] : node.values)
      valueNames.insert(folded);
    // Goes on to the next hive, since the counts need them all.
    return false;
  });
  if (status != ERROR_SUCCESS)
    return status;
  // No hive has the key and it is not a predefined root, so the handle has outlived it.
  if (!found)
    return ERROR_KEY_DELETED;
  if (subKeys)
    *subKeys = static_cast<DWORD>(keyNames.size());
  if (values)
    *values = static_cast<DWORD>(valueNames.size());
  return ERROR_SUCCESS;
}

// Registry calls report failures as status codes, never as exceptions.
template <typename Call> LSTATUS Guarded(Call call) {
  try {
    // Covers the conversion of the names too, since the callers run Wide inside the function they
    // pass.
    return call();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

} // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
  // A null subkey arrives as an empty path, which names the key of hKey itself. ulOptions has no
  // effect.
  return Guarded([&] { return OpenKey(hKey, Wide(lpSubKey), samDesired, phkResult); });
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult) {
  return Guarded([&] { return OpenKey(hKey, Wide(lpSubKey), samDesired, phkResult); });
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  // Tested on the pointer, because Wide would turn null into empty text. Reserved, lpClass,
  // dwOptions and lpSecurityAttributes have no effect.
  if (!lpSubKey)
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] { return CreateKey(hKey, Wide(lpSubKey), samDesired, phkResult, lpdwDisposition); });
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  if (!lpSubKey)
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] { return CreateKey(hKey, Wide(lpSubKey), samDesired, phkResult, lpdwDisposition); });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  // The last argument picks the text form of a REG_SZ, here UTF-16; other types come out the same
  // from both functions. A null name asks for the default value.
  return Guarded([&] { return QueryValue(hKey, Wide(lpValueName), lpType, lpData, lpcbData, false); });
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
  return Guarded([&] { return QueryValue(hKey, Wide(lpValueName), lpType, lpData, lpcbData, true); });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
  return Guarded([&] { return SetValue(hKey, Wide(lpValueName), dwType, lpData, cbData, false); });
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  // `true` makes SetValue read REG_SZ data as ANSI text; the hive holds UTF-16 either way.
  return Guarded([&] { return SetValue(hKey, Wide(lpValueName), dwType, lpData, cbData, true); });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Guarded([&] { return DeleteValue(hKey, Wide(lpValueName)); });
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return Guarded([&] { return DeleteValue(hKey, Wide(lpValueName)); });
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  // Wide loses the difference between null and empty, so it is passed on separately.
  return Guarded([&] { return DeleteTree(hKey, Wide(lpSubKey), lpSubKey != nullptr); });
}

LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return Guarded([&] { return DeleteTree(hKey, Wide(lpSubKey), lpSubKey != nullptr); });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey)
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] { return DeleteKey(hKey, Wide(lpSubKey)); });
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey)
    return ERROR_INVALID_PARAMETER;
  return Guarded([&] { return DeleteKey(hKey, Wide(lpSubKey)); });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  // Must come before the loop below, which sets *lpcchClass to zero.
  if (lpClass && lpcchClass && *lpcchClass > 0)
    lpClass[0] = u'\0';
  // Only the numbers of subkeys and values are worked out. The other outputs are set to zero, even
  // when the handle turns out to be invalid, so the caller does not read uninitialised memory.
  for (LPDWORD unused : {lpcchClass, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcbMaxValueNameLen, lpcbMaxValueLen,
                         lpcbSecurityDescriptor})
    if (unused)
      *unused = 0;
  if (lpftLastWriteTime)
    *lpftLastWriteTime = FILETIME{0, 0};
  return Guarded([&] { return QueryInfoKey(hKey, lpcSubKeys, lpcValues); });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // The predefined roots do not come from RegistryKey::Open, so there is nothing to release and
  // they can be closed any number of times.
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE)
    return ERROR_SUCCESS;
  return RegistryKey::Close(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // extern "C"
