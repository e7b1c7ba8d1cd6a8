#include "cards/CardData.h"

#include <algorithm>

#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

bool IsHexDigit(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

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
