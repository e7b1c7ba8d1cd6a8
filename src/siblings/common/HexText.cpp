/*
 * Converts between BSTR arguments and bytes for the terminal interfaces. Bad input and lack of
 * memory are reported by exceptions, so callers get a complete result or none.
 */
#include "siblings/common/HexText.h"
#include "errors/OleString.h"

#include <new>

#include <openssl/crypto.h>

#include "siblings/common/TerminalFailure.h"

namespace zev::siblings {

crypto::SecureBytes ParseHex(BSTR text, const OLECHAR* what) {
  OleStringView digits = View(text);
  const TerminalFailure bad{E_INVALIDARG,
                            OleString(what) + OLESTR(" ist keine gültige Folge hexadezimaler Ziffern.")};
  if (digits.size() % 2 != 0)
    throw bad;
  crypto::SecureBytes bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // The range check must precede the cast, which would fold U+0141 to 0x41 and accept it as the
    // digit A.
    int high = digits[i] < 0x80 ? OPENSSL_hexchar2int(static_cast<unsigned char>(digits[i])) : -1;
    int low = digits[i + 1] < 0x80 ? OPENSSL_hexchar2int(static_cast<unsigned char>(digits[i + 1])) : -1;
    if (high < 0 || low < 0)
      throw bad;
    // The first digit is the high half: "3F" gives 3 << 4 | 15, or 0x3F.
    bytes.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return bytes;
}

BSTR AllocBstr(OleStringView text) {
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!b)
    throw std::bad_alloc();
  return b;
}

} // namespace zev::siblings
