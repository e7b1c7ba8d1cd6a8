#include "ServeCommand.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "ReaderKeypads.h"
#include "TracedCard.h"
#include "sim/VirtualCard.h"
#include "sim/VpcdBridge.h"
#include "terminals/pinpad/PinpadReader.h"

namespace zev::tools {

namespace {

int stopPipe[2] = {-1, -1};

// write is async-signal-safe, unlike stream output. With O_NONBLOCK a full pipe fails the write at
// once, which is harmless because the unread bytes already ask for a stop.
void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
}

void InstallSignalHandlers() {
  // The pipe must exist before the handlers are set, or an early signal would write to descriptor
  // -1.
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Takes one byte without blocking: an empty pipe makes read return -1, hence false.
bool StopRequested() {
  char byte;
  return ::read(stopPipe[0], &byte, 1) == 1;
}

void Note(std::string_view note) {
  std::cerr << "zevsim: " << note << "\n";
}

int ServeVpcd(const ServeOptions& options, sim::VirtualCard& card) {
  try {
    InstallSignalHandlers();
    const std::string where = "localhost:" + std::to_string(options.port);
    sim::VpcdBridge bridge(card, "localhost", options.port, Note);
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

// One connection of the driver after the other (pcscd may restart), each answered request by
// request, until a signal.
int ServePinpad(const ServeOptions& options, sim::VirtualCard& card) {
  try {
    std::unique_ptr<sim::pinpad::Keypad> keypad;
    if (options.keypadInput.empty())
      keypad = std::make_unique<TerminalKeypad>();
    else
      keypad = std::make_unique<LineKeypad>(options.keypadInput);
    InstallSignalHandlers();
    sim::pinpad::PinpadListener listener(options.socket);
    sim::pinpad::PinpadReader reader(card, *keypad, options.keypadTimeout, Note);
    std::cerr << "zevsim: serving " << options.image << " in the PIN-pad reader on " << options.socket
              << "\n";
    for (;;) {
      const int connection = listener.Accept(stopPipe[0], Note);
      if (connection < 0)
        break;
      Note("the reader's driver connected");
      while (std::optional<sim::pinpad::Message> request =
                 sim::pinpad::ReadFrame(connection, -1, stopPipe[0])) {
        sim::pinpad::Message answer = reader.Answer(*request);
        sim::pinpad::Wipe(request->payload);
        const bool sent = sim::pinpad::SendFrame(connection, answer.type, answer.payload);
        sim::pinpad::Wipe(answer.payload);
        if (!sent)
          break;
      }
      ::close(connection);
      if (StopRequested())
        break;
      Note("the reader's driver closed the connection (pcscd stopped or restarted)");
    }
    std::cerr << "zevsim: stopped\n";
    return 0;
  } catch (const std::exception& e) {
    Note(e.what());
    return 1;
  }
}

} // namespace

std::string ReaderConf(const std::string& driverPath, const std::string& socket) {
  return "# The virtual PIN-pad reader of zevsim: `zevsim serve --pinpad --socket " + socket +
         " IMAGE` puts a card in it.\n"
         "FRIENDLYNAME \"ZEVSim PIN-Pad\"\n"
         "DEVICENAME   unix:" +
         socket +
         "\n"
         "LIBPATH      " +
         driverPath +
         "\n"
         "CHANNELID    0\n";
}

int Serve(const ServeOptions& options) {
  std::unique_ptr<sim::VirtualCard> card;
  try {
    card = sim::OpenCardImage(options.image, sim::BuiltInCardKinds(), options.wait);
    if (!options.trace.empty())
      card = std::make_unique<TracedCard>(std::move(card), options.trace);
  } catch (const std::exception& e) {
    Note(e.what());
    return 1;
  }
  return options.pinpad ? ServePinpad(options, *card) : ServeVpcd(options, *card);
}

} // namespace zev::tools
