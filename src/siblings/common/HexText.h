// Hex text as the terminal interfaces carry it: strict parsing of the caller's arguments (an odd
// count or a non-hex digit is refused, unlike the module's lenient codec) and upper-case output.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>

#include "crypto/SecureString.h"
#include "errors/OleString.h"

namespace zev::siblings {

inline OleStringView View(BSTR b) {
  return b ? OleStringView(b, SysStringLen(b)) : OleStringView();
}

// Throws TerminalFailure E_INVALIDARG naming what ("Das Kommando") when text is not hex.
crypto::SecureBytes ParseHex(BSTR text, const OLECHAR* what);

// A new BSTR; throws std::bad_alloc.
BSTR AllocBstr(OleStringView text);

template <typename ByteRange>
std::string Hex(const ByteRange& bytes, std::size_t from = 0, std::size_t to = std::string::npos) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  to = std::min<std::size_t>(to, bytes.size());
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

} // namespace zev::siblings
