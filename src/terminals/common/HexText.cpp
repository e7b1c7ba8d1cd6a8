/*
 * Converts BSTR arguments to bytes and text to new BSTRs, and signals failure by exceptions.
 */
#include "terminals/common/HexText.h"
#include "base/OleString.h"

#include <iterator>
#include <new>

#include <zev/Hex.h>

#include "terminals/common/TerminalFailure.h"

namespace zev::siblings {

crypto::SecureBytes ParseHex(BSTR text, const OLECHAR* what) {
  OleStringView digits = View(text);
  const TerminalFailure bad{E_INVALIDARG,
                            OleString(what) + OLESTR(" ist keine gültige Folge hexadezimaler Ziffern.")};
  crypto::SecureBytes bytes;
  bytes.reserve(digits.size() / 2);
  if (!hex::Decode(digits, std::back_inserter(bytes)))
    throw bad;
  return bytes;
}

// The explicit length keeps embedded zeros. The caller owns the result and releases it with
// SysFreeString.
BSTR AllocBstr(OleStringView text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b)
    throw std::bad_alloc();
  return b;
}

} // namespace zev::siblings
