#include "cards/CardData.h"

#include <algorithm>
#include <cstdarg>

#include <windows.h>

#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

bool IsHexDigit(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int written = wvsprintfA(buffer, format, args);
  va_end(args);
  return std::string(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
}

bool IsHexText(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return IsHexDigit(static_cast<unsigned char>(c)); });
}

bool IsHexText(OleStringView text) {
  return std::all_of(text.begin(), text.end(), [](OLECHAR c) { return IsHexDigit(c); });
}

void ThrowCardDataError() {
  throw svCOM::Error(E_FAIL, msg::kCardError);
}

} // namespace zev::cards
