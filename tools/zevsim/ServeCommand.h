// `zevsim serve`: the card of an image in the vpcd reader until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zev::tools {

struct ServeOptions {
  std::string image;
  std::uint16_t port;
  std::chrono::seconds wait;
  std::string trace; // empty: no trace
};

// The process exit code: 0 after a signal, 1 when the image cannot be opened or vpcd is gone.
int Serve(const ServeOptions& options);

} // namespace zev::tools
