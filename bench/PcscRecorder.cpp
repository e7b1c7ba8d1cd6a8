/*
 * Forwards each PC/SC call to the inner API and returns that call's result, so recording never
 * changes what the caller sees. While a script is set, calls that belong to a card session are
 * appended to it with the handles the inner API gave out; the others only raise a counter. Opening
 * calls are recorded after they succeed, because the handle exists only then, and closing calls
 * before they are passed on. The set of handles from Connect tells Disconnect and Control whether
 * a handle is a recorded card or a direct reader connection.
 */
#include "PcscRecorder.h"

namespace zev::bench {

using banking::PcscContext;
using banking::PcscHandle;
using banking::pcsc::kSuccess;

void PcscRecorder::Add(PcscStep step) {
  if (!script_)
    return;
  // Callers leave the operation empty ({}); the current label is filled in here, so SetOperation
  // must run before the calls it is to name.
  step.operation = operation_;
  script_->steps.push_back(std::move(step));
}

void PcscRecorder::Skip() {
  if (script_)
    ++skipped_;
}

std::uint32_t PcscRecorder::EstablishContext(PcscContext& context) {
  std::uint32_t rc = inner_->EstablishContext(context);
  if (rc == kSuccess)
    Add({PcscStep::Call::kEstablishContext, {}, context});
  return rc;
}

std::uint32_t PcscRecorder::ReleaseContext(PcscContext context) {
  Add({PcscStep::Call::kReleaseContext, {}, context});
  return inner_->ReleaseContext(context);
}

std::uint32_t PcscRecorder::ListReaders(PcscContext context, std::vector<std::string>& readers) {
  Skip();
  return inner_->ListReaders(context, readers);
}

std::uint32_t PcscRecorder::GetStatusChange(PcscContext context, std::uint32_t timeoutMs,
                                            std::vector<banking::ReaderState>& states) {
  Skip();
  return inner_->GetStatusChange(context, timeoutMs, states);
}

std::uint32_t PcscRecorder::Connect(PcscContext context, const std::string& reader,
                                    std::uint32_t preferredProtocols, PcscHandle& card,
                                    std::uint32_t& protocol) {
  std::uint32_t rc = inner_->Connect(context, reader, preferredProtocols, card, protocol);
  if (rc == kSuccess) {
    // Noted even with no script set, so a card connected before Record is still recognised by a
    // later Control or Disconnect.
    cards_.insert(card);
    Add({PcscStep::Call::kConnect, {}, card, reader, preferredProtocols});
  }
  return rc;
}

std::uint32_t PcscRecorder::ConnectDirect(PcscContext context, const std::string& reader,
                                          PcscHandle& handle) {
  Skip();
  return inner_->ConnectDirect(context, reader, handle);
}

std::uint32_t PcscRecorder::Disconnect(PcscHandle card, std::uint32_t disposition) {
  // erase returns 1 for a handle from Connect and 0 for one from ConnectDirect, so it both tests
  // and forgets the handle.
  if (cards_.erase(card))
    Add({PcscStep::Call::kDisconnect, {}, card, {}, disposition});
  else
    Skip();
  return inner_->Disconnect(card, disposition);
}

std::uint32_t PcscRecorder::Transmit(PcscHandle card, std::uint32_t protocol, const std::uint8_t* command,
                                     std::size_t size, std::vector<std::uint8_t>& answer) {
  std::uint32_t rc = inner_->Transmit(card, protocol, command, size, answer);
  PcscStep step{PcscStep::Call::kTransmit, {}, card, {}, protocol, {command, command + size}};
  // The status word ends the answer, high byte first: 90 00 gives 0x90 << 8 | 0x00 = 0x9000. A
  // shorter answer leaves it 0.
  if (answer.size() >= 2)
    step.statusWord = static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
  Add(std::move(step));
  return rc;
}

std::uint32_t PcscRecorder::Control(PcscHandle card, std::uint32_t code, const std::uint8_t* in,
                                    std::size_t size, std::vector<std::uint8_t>& out) {
  if (cards_.count(card))
    Add({PcscStep::Call::kControl, {}, card, {}, code, {in, in + size}});
  else
    Skip();
  return inner_->Control(card, code, in, size, out);
}

} // namespace zev::bench
