#include "KavioZKAText.h"

#include <algorithm>
#include <limits>

#include "base/OleString.h"

namespace zev::cards::zka {

namespace {

bool IsBlank(OLECHAR c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

LONG DecimalValue(OleStringView text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  long long value = 0;
  constexpr long long kLimit = static_cast<long long>(std::numeric_limits<LONG>::max()) + 1;
  // Clamping after each digit keeps long input from overflowing. The limit 2147483648 lets the
  // lowest LONG come out exactly; positive values are then cut to 2147483647.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  if (negative)
    return static_cast<LONG>(-value);
  return static_cast<LONG>(std::min(value, kLimit - 1));
}

} // namespace zev::cards::zka
