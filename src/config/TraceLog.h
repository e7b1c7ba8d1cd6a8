#pragma once

namespace zev::config {

// One trace text: the header "----------------[program,thread,local time]\r\n" and the message
// (printf formatting, cut at 4049 characters), handed to the trace entry of libkavio.
void TraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zev::config
