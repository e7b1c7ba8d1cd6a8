// Texts of the module's string table (numbers in Messages.h), loaded from ThisModule().
#pragma once

#include <optional>
#include <string>

#include <windows.h>

#include "errors/Bstr.h"

namespace zev::msg {

// Entry `id` (at most 1023 ANSI characters) in UTF-16; null when the entry does not exist.
Bstr Load(UINT id);

// Entry `id` with `number` put in for its one %d, formatted by the wsprintf rules in 256-byte
// buffers (the PIN-tries message fits with any number); nothing when the entry does not exist, so
// the error built from it has no description and reports the system's text.
std::optional<std::string> FormatWithNumber(UINT id, int number);

} // namespace zev::msg
