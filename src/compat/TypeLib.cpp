#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <oleauto.h>
#include <zevcompat/resources.h>

#include "RegistryKey.h"
#include "TypeLibFile.h"
#include "TypeLibObject.h"
#include "Unicode.h"

namespace {

using zev::compat::TypeLibFile;
using zev::compat::TypeLibObject;

// The type-library marshaller, which serves every automation interface a library registers.
constexpr const char16_t* kTypeLibMarshaller = u"{00020424-0000-0000-C000-000000000046}";

std::string CanonicalPath(const std::string& path) {
  char full[PATH_MAX];
  // Registration and lookup both pass through here, so different spellings of an existing file's
  // path meet at one map key. A path that cannot be resolved is used as given.
  return realpath(path.c_str(), full) ? std::string(full) : path;
}

std::mutex& ResourcesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Type libraries of loaded modules by the module's file name. Copies, so a library that is
// unloaded again leaves nothing dangling behind.
std::map<std::string, std::vector<BYTE>>& Resources() {
  static std::map<std::string, std::vector<BYTE>> resources;
  return resources;
}

bool EmbeddedLibrary(const std::string& path, std::vector<BYTE>& bytes) {
  std::lock_guard lock(ResourcesMutex());
  const auto found = Resources().find(CanonicalPath(path));
  if (found == Resources().end())
    return false;
  // Copied under the lock, so the caller can parse the bytes while another thread replaces the
  // entry.
  bytes = found->second;
  return true;
}

bool ReadLibraryFile(const std::string& path, std::vector<BYTE>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::u16string GuidText(REFGUID guid) {
  // The text form of a GUID has 38 characters with its braces, so 40 leaves room for the
  // terminator.
  OLECHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

std::u16string Hex(DWORD value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  // Digits are taken from the low end and put in front: 0x409 gives "409". The body runs at least
  // once, so 0 gives "0" and not an empty string.
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value);
  return text;
}

std::u16string PlatformName(int platform) {
  switch (platform) {
  case TypeLibFile::kWin16:
    return u"win16";
  case TypeLibFile::kMac:
    return u"mac";
  case TypeLibFile::kWin64:
    return u"win64";
  default:
    return u"win32";
  }
}

bool SetText(const std::u16string& path, const char16_t* name, const std::u16string& value) {
  HKEY key = nullptr;
  // Opens the key if it exists and creates it with its parents if not, so registering again
  // overwrites the old text.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  // A null name sets the key's default value. The size counts bytes and includes the terminator:
  // "win32" is (5 + 1) * 2 = 12.
  const LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

bool RegisterInterface(const TypeLibFile::Type& type, const std::u16string& libid,
                       const std::u16string& version) {
  const std::u16string key = u"Interface\\" + GuidText(*type.guid);
  // The chain stops at the first write that fails; entries written before it stay.
  return SetText(key, nullptr, type.name) &&
         SetText(key + u"\\ProxyStubClsid", nullptr, kTypeLibMarshaller) &&
         SetText(key + u"\\ProxyStubClsid32", nullptr, kTypeLibMarshaller) &&
         SetText(key + u"\\TypeLib", nullptr, libid) && SetText(key + u"\\TypeLib", u"Version", version);
}

bool IsAutomationInterface(const TypeLibFile::Type& type) {
  // Types without a GUID are skipped, and this check must come first because RegisterInterface
  // dereferences the pointer.
  if (!type.guid)
    return false;
  if (type.kind == TypeLibFile::kDispatch)
    return true;
  // Plain interfaces qualify only when marked as automation compatible or dual, since the
  // marshaller named above works from the type library.
  return type.kind == TypeLibFile::kInterface &&
         (type.flags & (TypeLibFile::kTypeFlagOleAutomation | TypeLibFile::kTypeFlagDual));
}

using zev::compat::FoldCase;
using zev::compat::RegistryKey;
using zev::compat::RegistryNode;

const RegistryNode* Child(const RegistryNode* node, const std::u16string& name) {
  if (!node)
    return nullptr;
  const auto found = node->keys.find(FoldCase(name));
  return found == node->keys.end() ? nullptr : found->second.get();
}

// The default value's text, or "" when the key has none.
std::u16string DefaultText(const RegistryNode* node) {
  if (!node)
    return {};
  const auto found = node->values.find(u"");
  return found == node->values.end() || found->second.type != REG_SZ ? std::u16string() : found->second.text;
}

std::u16string NamedText(const RegistryNode* node, const std::u16string& name) {
  if (!node)
    return {};
  const auto found = node->values.find(FoldCase(name));
  return found == node->values.end() || found->second.type != REG_SZ ? std::u16string() : found->second.text;
}

// Removes the interfaces registered for the library's version from HKEY_CLASSES_ROOT\Interface.
void RemoveInterfaces(RegistryNode& classes, const std::u16string& libid, const std::u16string& version) {
  const auto interfaces = classes.keys.find(FoldCase(u"Interface"));
  if (interfaces == classes.keys.end())
    return;
  auto& entries = interfaces->second->keys;
  for (auto entry = entries.begin(); entry != entries.end();) {
    const RegistryNode* typeLib = Child(entry->second.get(), u"TypeLib");
    const bool ours =
        FoldCase(DefaultText(typeLib)) == FoldCase(libid) && NamedText(typeLib, u"Version") == version;
    entry = ours ? entries.erase(entry) : std::next(entry);
  }
}

LONG UnregisterVersion(RegistryNode& classes, const std::u16string& libid, const std::u16string& version,
                       const std::u16string& lcid, const std::u16string& platform) {
  RegistryNode* library = classes.Find({u"TypeLib", libid});
  RegistryNode* versionKey = library ? library->Find({version}) : nullptr;
  RegistryNode* lcidKey = versionKey ? versionKey->Find({lcid}) : nullptr;
  if (!lcidKey || !lcidKey->keys.erase(FoldCase(platform)))
    return ERROR_FILE_NOT_FOUND;
  if (lcidKey->keys.empty())
    versionKey->keys.erase(FoldCase(lcid));
  // FLAGS and HELPDIR belong to the version; any other subkey is another LCID still registered.
  for (const auto& [folded, child] : versionKey->keys)
    if (folded != FoldCase(u"FLAGS") && folded != FoldCase(u"HELPDIR"))
      return ERROR_SUCCESS;
  library->keys.erase(FoldCase(version));
  RemoveInterfaces(classes, libid, version);
  if (library->keys.empty())
    classes.Find({u"TypeLib"})->keys.erase(FoldCase(libid));
  return ERROR_SUCCESS;
}

} // namespace

extern "C" {

void ZevRegisterTypeLibResource(HMODULE module, const BYTE* data, UINT size) {
  if (!data)
    return;
  OLECHAR name[PATH_MAX] = {};
  const DWORD length = GetModuleFileNameW(module, name, PATH_MAX);
  // A result of PATH_MAX means the name was cut, and a cut path would file the library under the
  // wrong key.
  if (length == 0 || length >= PATH_MAX)
    return;
  const std::string path = CanonicalPath(zev::compat::Utf16ToUtf8(std::u16string_view(name, length)));
  std::lock_guard lock(ResourcesMutex());
  // A later registration for the same path replaces the earlier bytes.
  Resources()[path].assign(data, data + size);
}

HRESULT WINAPI LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (!pptlib)
    return E_POINTER;
  *pptlib = nullptr;
  if (!szFile)
    return E_INVALIDARG;
  try {
    const std::string path = zev::compat::Utf16ToUtf8(szFile);
    std::vector<BYTE> bytes;
    // The embedded copy goes first because the path may name a shared object, whose file is not
    // itself a type library.
    if (!EmbeddedLibrary(path, bytes) && !ReadLibraryFile(path, bytes))
      return TYPE_E_CANTLOADLIBRARY;
    std::optional<TypeLibFile> file = TypeLibFile::Parse(bytes.data(), bytes.size());
    if (!file)
      return TYPE_E_CANTLOADLIBRARY;
    auto* library = new TypeLibObject(std::move(*file));
    if (regkind == REGKIND_REGISTER) {
      const HRESULT hr = RegisterTypeLib(library, szFile, nullptr);
      // The library is released and the caller's pointer is still null here, so a failed
      // registration leaves the caller nothing to free.
      if (FAILED(hr)) {
        library->Release();
        return hr;
      }
    }
    *pptlib = library;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (!ptlib || !szFullPath)
    return E_INVALIDARG;
  void* own = nullptr;
  // Only this implementation's own class is expected to answer this interface ID, which makes the
  // casts below valid. Success also yields a reference, to be released on every way out.
  if (FAILED(ptlib->QueryInterface(TypeLibObject::kIid, &own)))
    return E_INVALIDARG;
  auto* library = static_cast<TypeLibObject*>(static_cast<ITypeLib*>(own));
  bool written = false;
  try {
    const TypeLibFile& file = library->File();
    const std::u16string libid = GuidText(file.libid);
    // Both numbers are hexadecimal, as is the language ID below: version 1.10 is written as "1.a".
    const std::u16string version = Hex(file.majorVersion) + u"." + Hex(file.minorVersion);
    const std::u16string key = u"TypeLib\\" + libid + u"\\" + version;
    written =
        SetText(key, nullptr, file.helpString) &&
        SetText(key + u"\\" + Hex(file.lcid) + u"\\" + PlatformName(file.platform), nullptr, szFullPath) &&
        SetText(key + u"\\FLAGS", nullptr, zev::compat::AnsiToUtf16(std::to_string(file.flags))) &&
        (!szHelpDir || SetText(key + u"\\HELPDIR", nullptr, szHelpDir));
    for (const TypeLibFile::Type& type : file.types)
      if (written && IsAutomationInterface(type))
        written = RegisterInterface(type, libid, version);
  } catch (const std::bad_alloc&) {
    library->Release();
    return E_OUTOFMEMORY;
  }
  // Released only now because `file` refers into the library throughout the block above.
  library->Release();
  return written ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  try {
    const std::u16string libid = GuidText(libID);
    const std::u16string version = Hex(wVerMajor) + u"." + Hex(wVerMinor);
    const std::u16string lcidText = Hex(lcid);
    const std::u16string platform = PlatformName(syskind);
    const std::optional<RegistryKey> classes = RegistryKey::FromHandle(HKEY_CLASSES_ROOT);
    if (!classes)
      return TYPE_E_REGISTRYACCESS;
    // One update of the hive HKEY_CLASSES_ROOT writes to: nothing is half removed.
    const LONG status = classes->writeTo.hive.Update([&](RegistryNode& root) -> LONG {
      RegistryNode* node = root.Find(classes->writeTo.path);
      return node ? UnregisterVersion(*node, libid, version, lcidText, platform) : ERROR_FILE_NOT_FOUND;
    });
    if (status == ERROR_FILE_NOT_FOUND)
      return TYPE_E_REGISTRYACCESS;
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

} // extern "C"
