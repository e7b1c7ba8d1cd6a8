#pragma once

#include <string_view>

namespace zev::config {

// One trace text: the header "----------------[program,thread,local time]\r\n" and the message
// (printf formatting, cut at 4049 characters), handed to the trace entry of libkavio.
void TraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The host program's name in the header: the executable's path cut at its last '.', then the
// part after its last path separator.
std::string_view ProgramName(std::string_view modulePath);

} // namespace zev::config
