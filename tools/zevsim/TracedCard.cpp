/*
 * Wraps a card: each reset and command is logged and then passed on to the inner card, and the
 * answer is logged on its way back.
 */
#include "TracedCard.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

namespace zev::tools {

TracedCard::TracedCard(std::unique_ptr<sim::VirtualCard> card, const std::string& path)
    : card_(std::move(card)) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot open the trace file " + path + ": " + std::strerror(errno));
  // The buffer takes over fd and closes it when destroyed.
  buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
  out_ = std::make_unique<std::ostream>(buffer_.get());
  trace_.SetStream(out_.get());
}

TracedCard::~TracedCard() {
  // Detaches the trace while out_ still exists, so it is not left with a dangling pointer.
  trace_.SetStream(nullptr);
}

void TracedCard::Reset() {
  trace_.Line("reset");
  card_->Reset();
}

sim::Bytes TracedCard::Transmit(const sim::Bytes& command) {
  // Traced before the card runs, so the command is recorded even if the card throws.
  trace_.Command(crypto::SecureBytes(command.begin(), command.end()));
  sim::Bytes answer = card_->Transmit(command);
  trace_.Answer(crypto::SecureBytes(answer.begin(), answer.end()));
  return answer;
}

} // namespace zev::tools
