#include "ServeCommand.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "TracedCard.h"
#include "sim/VirtualCard.h"
#include "sim/VpcdBridge.h"

namespace zev::tools {

namespace {

int stopPipe[2] = {-1, -1};

void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
}

void InstallSignalHandlers() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
  char byte;
  return ::read(stopPipe[0], &byte, 1) == 1;
}

} // namespace

int Serve(const ServeOptions& options) {
  std::unique_ptr<sim::VirtualCard> card;
  try {
    card = sim::OpenCardImage(options.image, sim::BuiltInCardKinds(), options.wait);
    if (!options.trace.empty())
      card = std::make_unique<TracedCard>(std::move(card), options.trace);
  } catch (const std::exception& e) {
    std::cerr << "zevsim: " << e.what() << "\n";
    return 1;
  }
  try {
    InstallSignalHandlers();
    const std::string where = "localhost:" + std::to_string(options.port);
    sim::VpcdBridge bridge(*card, "localhost", options.port,
                           [](std::string_view note) { std::cerr << "zevsim: " << note << "\n"; });
    bool reconnecting = false;
    for (;;) {
      if (!bridge.Connect(options.wait, stopPipe[0])) {
        if (StopRequested())
          return 0;
        std::cerr << "zevsim: no vpcd reader listens on " << where << (reconnecting ? " any more" : "")
                  << "; is pcscd running with the vpcd driver (package vsmartcard-vpcd)?\n";
        return 1;
      }
      std::cerr << "zevsim: serving " << options.image << " to vpcd on " << where << "\n";
      if (bridge.Serve(stopPipe[0]) == sim::VpcdBridge::Outcome::Stopped) {
        std::cerr << "zevsim: stopped\n";
        return 0;
      }
      std::cerr << "zevsim: pcscd closed the connection (stopped or restarted); waiting up to "
                << options.wait.count() << " s for it to come back\n";
      reconnecting = true;
    }
  } catch (const std::exception& e) {
    std::cerr << "zevsim: " << e.what() << "\n";
    return 1;
  }
}

} // namespace zev::tools
