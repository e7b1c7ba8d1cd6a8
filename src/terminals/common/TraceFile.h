// A trace file that lines are appended to. It is never opened through a symbolic link (a link
// planted at the path would redirect card traffic into a file of the link owner's choosing), and
// a new file is readable and writable by its owner only, whatever the umask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zev::siblings {

class TraceFile {
public:
  // Opens path (UTF-8) for appending, creating it; throws std::runtime_error when it cannot.
  explicit TraceFile(const std::string& path);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // One write per text, so the lines of two terminals tracing to one file never interleave.
  void Append(std::string_view text);

private:
  std::intptr_t handle_;
};

} // namespace zev::siblings
