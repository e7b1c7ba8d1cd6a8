// `zevsim serve`: the card of an image in the vpcd reader, or with --pinpad in the virtual PIN-pad
// reader (the socket its reader.conf.d entry names), until SIGINT or SIGTERM.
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
  bool pinpad = false;
  std::string socket;
  std::string keypadInput;               // empty: the terminal zevsim runs on
  std::chrono::seconds keypadTimeout{0}; // 0: the structure's own
};

// Where `serve --pinpad` listens and `reader-conf` points the reader unless told otherwise.
inline constexpr const char* kDefaultPinpadSocket = "/run/zevsim/pinpad";

// The reader.conf.d entry of the virtual PIN-pad reader for the driver at driverPath.
std::string ReaderConf(const std::string& driverPath, const std::string& socket);

// The process exit code: 0 after a signal, 1 when the image cannot be opened, vpcd is gone or the
// reader's socket cannot be made.
int Serve(const ServeOptions& options);

} // namespace zev::tools
