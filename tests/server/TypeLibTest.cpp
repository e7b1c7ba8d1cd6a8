// Loading and registering type libraries, with the library this project builds.
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <oleauto.h>
#include <zev/zevsecurity.h>

#include "ServerTestSupport.h"

namespace zev::test {
namespace {

// Reads the raw buffer, so white space is kept. A file that cannot be opened gives an empty vector
// rather than an error; the size check in RejectsWhatIsNotATypeLibrary would notice that for the
// built library.
std::vector<BYTE> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<BYTE>& bytes) {
  // Truncation matters because LoadBytes reuses one file name: a short case must not keep the tail
  // of a longer one. The stream closes on return, so the bytes are on file before the loader opens
  // it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the value with its lowest byte first: 0x5446534E becomes 4E 53 46 54. The offset is not
// checked, so all four bytes must lie inside the vector.
void PutDword(std::vector<BYTE>& bytes, std::size_t offset, DWORD value) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

class TypeLibTest : public ::testing::Test {
protected:
  // Loads `bytes` written to a file of the temporary root.
  HRESULT LoadBytes(const std::vector<BYTE>& bytes, ITypeLib** library) {
    const std::string path = (registry.Path() / "library.tlb").string();
    WriteBytes(path, bytes);
    // Loads without registering, so a case leaves nothing in the registry even if it is accepted.
    return LoadTypeLibEx(Wide(path).c_str(), REGKIND_NONE, library);
  }

  TempRegistryRoot registry;
  // Stays unchanged; the damaged variants are made from copies.
  const std::vector<BYTE> built = ReadBytes(ZEV_KAVIOICC_TLB);
  const std::string libraryKey = "TypeLib\\" + GuidText(LIBID_KAVIOICC) + "\\1.0";
};

TEST_F(TypeLibTest, RegistersTheLibraryAndItsAutomationInterfaces) {
  ITypeLib* library = nullptr;
  ASSERT_EQ(LoadTypeLibEx(Wide(ZEV_KAVIOICC_TLB).c_str(), REGKIND_NONE, &library), S_OK);
  EXPECT_EQ(library->GetTypeInfoCount(), 7u) << "the enumeration, five interfaces and the coclass";
  EXPECT_EQ(RegistryEntries(registry), std::set<std::string>()) << "REGKIND_NONE registers nothing";

  // The two paths are recorded as given. They are neither the file the library was loaded from nor
  // taken from it.
  ASSERT_EQ(RegisterTypeLib(library, u"/opt/zev/lib/libzevsecurityicc.so", u"/opt/zev/lib"), S_OK);
  library->Release();
  const std::set<std::string> entries = RegistryEntries(registry);
  for (const std::string& expected : {
           libraryKey + " [] = \"Sorvent Kavio RSA Chipcard Security Component\"",
           libraryKey + "\\0\\win32 [] = \"/opt/zev/lib/libzevsecurityicc.so\"",
           libraryKey + "\\FLAGS [] = \"0\"",
           libraryKey + "\\HELPDIR [] = \"/opt/zev/lib\"",
       })
    EXPECT_TRUE(entries.count(expected)) << expected;

  const std::pair<const IID*, const char*> interfaces[] = {
      {&IID_IZEVCardTerminal, "IZEVCardTerminal"},
      {&IID_IZEVSecurity, "IZEVSecurity"},
      {&IID_IZEVSecurity2, "IZEVSecurity2"},
      {&IID_IZEVSecurity4, "IZEVSecurity4"},
      {&IID_IZEVSecurityCardTerminal, "IZEVSecurityCardTerminal"},
  };
  // Each interface needs four values: its name, the proxy class, and the library with its version.
  for (const auto& [iid, name] : interfaces) {
    const std::string key = "Interface\\" + GuidText(*iid);
    for (const std::string& expected : {
             key + " [] = \"" + name + "\"",
             key + "\\ProxyStubClsid32 [] = \"{00020424-0000-0000-C000-000000000046}\"",
             key + "\\TypeLib [] = \"" + GuidText(LIBID_KAVIOICC) + "\"",
             key + "\\TypeLib [Version] = \"1.0\"",
         })
      EXPECT_TRUE(entries.count(expected)) << expected;
  }
  std::size_t interfaceKeys = 0;
  // Position 10 is just after "Interface\". An entry with no further backslash or space is the key
  // of one interface, so its subkeys and values are not counted, nor is the bare parent key.
  for (const std::string& entry : entries)
    if (entry.rfind("Interface\\", 0) == 0 && entry.find_first_of("\\ ", 10) == std::string::npos)
      ++interfaceKeys;
  EXPECT_EQ(interfaceKeys, std::size(interfaces)) << "neither the coclass nor the enumeration";
}

// What registration wrote goes again, also when the library's file is gone; an interface another
// library registered stays.
TEST_F(TypeLibTest, UnregisterRemovesWhatRegisterWrote) {
  const std::string foreign = "Interface\\{11111111-2222-3333-4444-555555555555}";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (foreign + "\\TypeLib").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, nullptr, 0, REG_SZ,
                 reinterpret_cast<const BYTE*>("{99999999-0000-0000-0000-000000000000}"), 39);
  RegCloseKey(key);
  const std::set<std::string> foreignOnly = RegistryEntries(registry);
  ITypeLib* library = nullptr;
  ASSERT_EQ(LoadTypeLibEx(Wide(ZEV_KAVIOICC_TLB).c_str(), REGKIND_NONE, &library), S_OK);
  ASSERT_EQ(RegisterTypeLib(library, u"/gone/libzevsecurityicc.so", u"/gone"), S_OK);
  library->Release();
  ASSERT_GT(RegistryEntries(registry).size(), foreignOnly.size());

  EXPECT_EQ(UnRegisterTypeLib(LIBID_KAVIOICC, 1, 0, 0x407, SYS_WIN32), TYPE_E_REGISTRYACCESS)
      << "another LCID is not registered";
  EXPECT_EQ(UnRegisterTypeLib(LIBID_KAVIOICC, 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(Difference(RegistryEntries(registry), foreignOnly), (std::set<std::string>{"TypeLib"}))
      << "only the folder of all type libraries is left, for the caller to remove when empty";
  EXPECT_EQ(UnRegisterTypeLib(LIBID_KAVIOICC, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS) << "already gone";
  EXPECT_TRUE(RegistryEntries(registry).count(foreign)) << "another library's interface stays";
}

// Unlike RegisterTypeLib, this way takes no separate path, so the name passed to the loader itself
// must appear under win32.
TEST_F(TypeLibTest, RegisterKindRegistersWithTheFileAsPath) {
  ITypeLib* library = nullptr;
  ASSERT_EQ(LoadTypeLibEx(Wide(ZEV_KAVIOICC_TLB).c_str(), REGKIND_REGISTER, &library), S_OK);
  library->Release();
  const std::set<std::string> entries = RegistryEntries(registry);
  EXPECT_TRUE(entries.count(libraryKey + "\\0\\win32 [] = \"" + std::string(ZEV_KAVIOICC_TLB) + "\""));
  EXPECT_FALSE(entries.count(libraryKey + "\\HELPDIR")) << "no help directory was given";
}

TEST_F(TypeLibTest, RejectsWhatIsNotATypeLibrary) {
  // Makes the patches below fit: the highest one starts at 112 + 16 * 8 + 4 = 244 and ends at byte
  // 247, below 0x100. It also stops the test if the built file could not be read.
  ASSERT_GT(built.size(), 0x100u);
  // Gives 84 + 28 = 112. The patches step on from there in entries of 16 bytes, so entry 7 begins
  // at 224 and entry 8 at 240.
  constexpr std::size_t kSegments = 0x54 + 4 * 7; // header, then one offset per type
  // Changes a single field in a fresh copy, so each case fails for that one reason.
  auto patched = [this](std::size_t offset, DWORD value) {
    std::vector<BYTE> bytes = built;
    PutDword(bytes, offset, value);
    return bytes;
  };
  // The large values lie close to the limits of 32 bits: adding even a small size to 0x7FFFFFF0
  // leaves the signed range, and 0xFFFFFFF0 reads as -16 when signed. A bounds check that
  // overflows would let them through.
  const struct {
    const char* name;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"Empty", {}},
      {"Text", {'h', 'e', 'l', 'l', 'o'}},
      {"WrongMagic", patched(0, 0x5446534E)},
      {"HeaderOnly", std::vector<BYTE>(built.begin(), built.begin() + 0x54)},
      {"HalfTheFile", std::vector<BYTE>(built.begin(), built.begin() + built.size() / 2)},
      {"NameSegmentBeyondTheEnd", patched(kSegments + 16 * 7, 0x7FFFFFF0)},
      {"SegmentLongerThanTheFile", patched(kSegments + 16 * 8 + 4, 0x7FFFFFF0)},
      {"LibraryNameOutsideItsSegment", patched(0x38, 0x7FFFFFF0)},
      {"LibraryGuidOutsideItsSegment", patched(0x08, 0xFFFFFFF0)},
      {"MoreTypesThanTheFileHolds", patched(0x20, 0x7FFFFFFF)},
      {"TypeOutsideItsSegment", patched(0x54, 0x7FFFFFF0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null value to show that a refused file also clears the result.
    ITypeLib* library = reinterpret_cast<ITypeLib*>(0x1);
    EXPECT_EQ(LoadBytes(c.bytes, &library), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(library, nullptr);
  }

  // No prefix of the file is read beyond its end (the sanitizer build watches).
  for (std::size_t length = 0; length < built.size(); length += 13) {
    ITypeLib* library = nullptr;
    const HRESULT hr = LoadBytes(std::vector<BYTE>(built.begin(), built.begin() + length), &library);
    // A cut may miss everything the loader needs, so success is allowed too, but no third result.
    // A library that did load has to be released.
    EXPECT_TRUE(hr == TYPE_E_CANTLOADLIBRARY || hr == S_OK) << length;
    if (library)
      library->Release();
  }
}

TEST_F(TypeLibTest, ArgumentsAndForeignLibraries) {
  ITypeLib* library = nullptr;
  EXPECT_EQ(LoadTypeLibEx(nullptr, REGKIND_NONE, &library), E_INVALIDARG);
  EXPECT_EQ(LoadTypeLibEx(Wide(ZEV_KAVIOICC_TLB).c_str(), REGKIND_NONE, nullptr), E_POINTER);
  // A file that does not exist gives the same code as one that is damaged.
  EXPECT_EQ(LoadTypeLibEx(u"/nonexistent/library.tlb", REGKIND_NONE, &library), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/x.so", nullptr), E_INVALIDARG);

  // Another implementation of ITypeLib cannot be read and is refused.
  struct Foreign final : ITypeLib {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    // The object lives on the stack, so the counts are constant and a release never destroys it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return 0; }
  } foreign;
  // The refusal has to come before the first write, which the empty registry confirms on the next
  // line.
  EXPECT_EQ(RegisterTypeLib(&foreign, u"/x.so", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegistryEntries(registry), std::set<std::string>());
}

} // namespace
} // namespace zev::test
