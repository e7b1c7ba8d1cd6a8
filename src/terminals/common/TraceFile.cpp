/*
 * Appends text through one POSIX descriptor, which the object owns from construction to
 * destruction.
 */
#include "terminals/common/TraceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace zev::siblings {

// O_APPEND places each write at the current end, even after another process has extended the file.
TraceFile::TraceFile(const std::string& path)
    : handle_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (handle_ < 0)
    throw std::runtime_error("cannot open the trace file " + path);
}

TraceFile::~TraceFile() {
  close(static_cast<int>(handle_));
}

void TraceFile::Append(std::string_view text) {
  [[maybe_unused]] const ssize_t written = write(static_cast<int>(handle_), text.data(), text.size());
}

} // namespace zev::siblings
