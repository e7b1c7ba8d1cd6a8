#include "cards/CardData.h"

#include <algorithm>
#include <cstdarg>

#include <windows.h>

#include <oleauto.h>
#include <zev/Hex.h>

#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // wvsprintfA has no floating-point conversions; a negative result gives the empty string.
  const int written = wvsprintfA(buffer, format, args);
  va_end(args);
  return std::string(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
}

bool IsHexText(std::string_view text) {
  return hex::AllDigits(text);
}

bool IsHexText(OleStringView text) {
  return hex::AllDigits(text);
}

bool IsHexBytes(std::string_view text) {
  return text.size() % 2 == 0 && IsHexText(text);
}

bool IsHexBytes(OleStringView text) {
  return text.size() % 2 == 0 && IsHexText(text);
}

void ThrowCardDataError() {
  throw svCOM::Error(E_FAIL, msg::kCardError);
}

std::uint32_t BigEndian32(const crypto::Bytes& answer) {
  if (answer.size() < 4)
    ThrowCardDataError();
  // Bytes past the fourth are ignored: 00 00 01 02 FF gives 258.
  return std::uint32_t{answer[0]} << 24 | std::uint32_t{answer[1]} << 16 | std::uint32_t{answer[2]} << 8 |
         answer[3];
}

crypto::Bytes FittedModulus(BSTR hexModulus, std::size_t size) {
  std::size_t significant = 0;
  crypto::Bytes modulus = crypto::HexToBytesRightAligned(
      hexModulus, hexModulus ? SysStringLen(hexModulus) : 0, size, &significant);
  if (significant > size)
    ThrowCardDataError();
  return modulus;
}

crypto::Bytes FittedBankModulus(BSTR hexModulus, std::size_t size) {
  crypto::Bytes modulus = FittedModulus(hexModulus, size);
  if (modulus.empty() || modulus.front() == 0)
    throw svCOM::Error(E_FAIL, kBankKeyTooShort);
  return modulus;
}

void RequireModulus(const std::uint8_t* modulus, std::size_t size) {
  // A size of 0 is refused too, since all_of holds for an empty range.
  if (std::all_of(modulus, modulus + size, [](std::uint8_t b) { return b == 0; }))
    throw svCOM::Error(E_UNEXPECTED, msg::kKeyMissing);
}

} // namespace zev::cards
