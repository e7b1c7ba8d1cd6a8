/*
 * Writes a card dialogue as hex lines to a stream or a file and masks secrets on the way. Command
 * has to run before the Answer that belongs to it, because it sets secretAnswer_, which Answer
 * reads to choose between hex and mask. Both pass their finished text to Line, which picks the
 * target.
 */
#include "terminals/common/ApduTrace.h"

#include <algorithm>
#include <ostream>

#include "terminals/common/HexText.h"

namespace zev::siblings {

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr char kMask[] = "********";
constexpr std::uint8_t kPinInstructions[] = {0x20, 0x24, 0x26, 0x28, 0x2C};
constexpr std::uint8_t kInsPerformSecurityOperation = 0x2A;
constexpr std::uint8_t kInsGetResponse = 0xC0;

bool IsPinCommand(const crypto::SecureBytes& command) {
  return command.size() > 1 && std::find(std::begin(kPinInstructions), std::end(kPinInstructions),
                                         command[1]) != std::end(kPinInstructions);
}

// INS 2A is shared by several security operations, so P1 80 and P2 86 are needed to single out the
// decipherment.
bool IsDecipher(const crypto::SecureBytes& command) {
  return command.size() >= kHeaderSize && command[1] == kInsPerformSecurityOperation && command[2] == 0x80 &&
         command[3] == 0x86;
}

} // namespace

void ApduTrace::SetStream(std::ostream* out) {
  file_.reset();
  path_.clear();
  out_ = out;
}

void ApduTrace::SetFile(const std::string& path) {
  if (path.empty()) {
    SetStream(nullptr);
    return;
  }
  // Opened before any member changes, so a throw leaves the previous trace running.
  auto file = std::make_unique<TraceFile>(path);
  out_ = nullptr;
  file_ = std::move(file);
  path_ = path;
}

std::string ApduTrace::MaskedCommand(const crypto::SecureBytes& command) {
  if (!IsPinCommand(command) || command.size() <= kHeaderSize)
    return Hex(command);
  return Hex(command, 0, kHeaderSize) + " " + kMask;
}

void ApduTrace::Command(const crypto::SecureBytes& command) {
  // GET RESPONSE fetches the rest of the answer before it.
  if (command.size() < 2 || command[1] != kInsGetResponse)
    secretAnswer_ = IsPinCommand(command) || IsDecipher(command);
  // The flag is kept up to date even while no trace runs, so a trace started before the answer
  // still masks it.
  if (Active())
    Line("> " + MaskedCommand(command));
}

void ApduTrace::Answer(const crypto::SecureBytes& answer) {
  if (!Active())
    return;
  if (answer.size() < 2) {
    Line("< (keine Antwort)");
    return;
  }
  // A lone status word carries no data and therefore gets no mask, even after a PIN command.
  const std::string data = answer.size() == 2 ? ""
                           : secretAnswer_    ? kMask
                                              : Hex(answer, 0, answer.size() - 2);
  Line("< " + (data.empty() ? "" : data + " ") + Hex(answer, answer.size() - 2));
}

void ApduTrace::Line(std::string_view line) {
  if (file_)
    file_->Append(std::string(line) + '\n');
  else if (out_)
    *out_ << line << '\n' << std::flush;
}

} // namespace zev::siblings
