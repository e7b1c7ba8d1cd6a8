// Hex text as the terminal interfaces carry it: strict parsing of the caller's arguments (an odd
// count or a non-hex digit is refused, unlike the module's lenient codec) and upper-case output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>
#include <zev/Hex.h>

#include "base/OleString.h"
#include "base/SecureString.h"

namespace zev::siblings {

inline OleStringView View(BSTR b) {
  return b ? OleStringView(b, SysStringLen(b)) : OleStringView();
}

// Throws TerminalFailure E_INVALIDARG naming what ("Das Kommando") when text is not hex.
crypto::SecureBytes ParseHex(BSTR text, const OLECHAR* what);

// A new BSTR; throws std::bad_alloc.
BSTR AllocBstr(OleStringView text);

// Bytes [from, to) of `bytes`, both clamped to its end.
inline std::string Hex(std::span<const std::uint8_t> bytes, std::size_t from = 0,
                       std::size_t to = std::string::npos) {
  to = std::min(to, bytes.size());
  from = std::min(from, to);
  std::string out;
  hex::Encode(bytes.subspan(from, to - from), std::back_inserter(out));
  return out;
}

} // namespace zev::siblings
