#include <climits>
#include <cstdlib>
#include <cstring>

#include <oleauto.h>

#include "Unicode.h"

// A BSTR points just past a 32-bit byte count and is followed by a UTF-16 terminator, so byte
// strings of odd length and strings with embedded zeros keep their length.
namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// A wide terminator plus one byte, so that an odd byte length still ends in a wide zero.
constexpr std::size_t kTerminator = sizeof(OLECHAR) + 1;

std::uint32_t ByteCount(BSTR bstr) {
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(bstr) - kPrefix, kPrefix);
  return bytes;
}

// Contents are zero until copied, so a string allocated without source reads as zeros.
BSTR Allocate(const void* source, std::size_t bytes) {
  if (bytes > UINT32_MAX - kPrefix - kTerminator)
    return nullptr;
  auto* block = static_cast<char*>(std::calloc(1, kPrefix + bytes + kTerminator));
  if (!block)
    return nullptr;
  const auto count = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  if (source && bytes)
    std::memcpy(block + kPrefix, source, bytes);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

} // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
  if (!psz)
    return nullptr;
  return Allocate(psz, zev::compat::WideLength(psz) * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return Allocate(strIn, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
  return Allocate(psz, len);
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr)
    return FALSE;
  // The source may lie inside the old string, so copy before freeing.
  BSTR copy = SysAllocString(psz);
  if (psz && !copy)
    return FALSE;
  SysFreeString(*pbstr);
  *pbstr = copy;
  return TRUE;
}

void WINAPI SysFreeString(BSTR bstrString) {
  if (!bstrString)
    return;
  char* block = reinterpret_cast<char*>(bstrString) - kPrefix;
  // BSTRs carry PINs: wipe before the memory goes back to the heap.
  explicit_bzero(block, kPrefix + ByteCount(bstrString) + kTerminator);
  std::free(block);
}

UINT WINAPI SysStringLen(BSTR pbstr) {
  return pbstr ? ByteCount(pbstr) / sizeof(OLECHAR) : 0;
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
  return bstr ? ByteCount(bstr) : 0;
}

} // extern "C"
