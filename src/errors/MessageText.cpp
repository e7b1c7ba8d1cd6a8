#include "errors/MessageText.h"

#include <string_view>

#include "errors/ModuleHandle.h"

namespace zev::msg {

Bstr Load(UINT id) {
  char text[1024];
  const int length = LoadStringA(ThisModule(), id, text, sizeof text);
  // A length of 0 means there is no such entry.
  if (length <= 0)
    return Bstr();
  return Bstr::FromAnsi(std::string_view(text, static_cast<std::size_t>(length)));
}

std::optional<std::string> FormatWithNumber(UINT id, int number) {
  char format[256];
  if (LoadStringA(ThisModule(), id, format, sizeof format) <= 0)
    return std::nullopt;
  char text[256];
  const int length = wsprintfA(text, format, number);
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

} // namespace zev::msg
