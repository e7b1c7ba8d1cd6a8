/*
 * Implements the owning BSTR: allocation that throws instead of returning null, wiping before the
 * free, and conversion to and from the thread's ANSI code page. Lengths come from the BSTR's
 * prefix, so embedded zeros survive copying.
 */
#include "errors/Bstr.h"

#include "base/OleString.h"
#include "errors/svCOM.h"

namespace zev {

namespace {

// With a null text the characters are left unset for the caller to fill, as FromAnsi does.
BSTR AllocateOrThrow(const OLECHAR* text, UINT length) {
  BSTR b = SysAllocStringLen(text, length);
  if (!b)
    throw svCOM::Exception(E_OUTOFMEMORY);
  return b;
}

} // namespace

void Bstr::Reset() noexcept {
  BSTR b = std::exchange(b_, nullptr);
  if (!b)
    return;
  // Through a volatile pointer, so the stores are not dropped as dead before the free.
  volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(b);
  // Counts bytes, not characters: a text of 4 characters has 8 bytes to clear.
  for (UINT i = 0, n = SysStringByteLen(b); i < n; ++i)
    bytes[i] = 0;
  SysFreeString(b);
}

Bstr::Bstr(const OLECHAR* text) {
  if (text)
    b_ = AllocateOrThrow(text, static_cast<UINT>(std::char_traits<OLECHAR>::length(text)));
}

Bstr::Bstr(OleStringView text) : b_(AllocateOrThrow(text.data(), static_cast<UINT>(text.size()))) {}

Bstr::Bstr(const Bstr& other) : Bstr(CopyOf(other.b_)) {}

Bstr Bstr::CopyOf(BSTR b) {
  if (!b)
    return Bstr();
  return Attach(AllocateOrThrow(b, SysStringLen(b)));
}

Bstr Bstr::FromAnsi(std::string_view text) {
  const int length = static_cast<int>(text.size());
  const int wideLength =
      length == 0 ? 0 : MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), length, nullptr, 0);
  // The first conversion call only measures; result owns the buffer before the second one fills
  // it.
  Bstr result = Attach(AllocateOrThrow(nullptr, static_cast<UINT>(wideLength)));
  if (wideLength > 0)
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), length, result.b_, wideLength);
  return result;
}

std::string Bstr::ToAnsi() const {
  const int length = static_cast<int>(Length());
  if (length == 0)
    return {};
  const int narrowLength = WideCharToMultiByte(CP_THREAD_ACP, 0, b_, length, nullptr, 0, nullptr, nullptr);
  // A failed conversion gives an empty string, the same as an empty text.
  if (narrowLength <= 0)
    return {};
  std::string result(static_cast<std::size_t>(narrowLength), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, b_, length, result.data(), narrowLength, nullptr, nullptr);
  return result;
}

} // namespace zev
