/*
 * Writes card traffic as text lines to out_, which points either to a caller's stream or to the
 * file owned by file_. Command and Answer format their bytes and pass them to Line, the one place
 * that writes. With out_ null, nothing is written.
 */
#include "siblings/common/ApduTrace.h"

#include <ostream>
#include <stdexcept>

#include "siblings/common/HexText.h"

namespace zev::siblings {

namespace {

constexpr std::uint8_t kInsVerify = 0x20;
constexpr std::uint8_t kInsChangeReferenceData = 0x24;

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
  // The new file is opened before anything changes, so a failure to open it leaves the current
  // trace running.
  auto file = std::make_unique<std::ofstream>(path, std::ios::app);
  if (!*file)
    throw std::runtime_error("cannot open the trace file " + path);
  out_ = file.get();
  file_ = std::move(file);
  path_ = path;
}

std::string ApduTrace::MaskedCommand(const crypto::SecureBytes& command) {
  bool carriesSecret =
      command.size() > 5 && (command[1] == kInsVerify || command[1] == kInsChangeReferenceData);
  if (!carriesSecret)
    return Hex(command);
  // The five header bytes stay readable and each later byte becomes two asterisks: 00 20 00 81 04
  // 31 32 33 34 gives "0020008104 ********".
  return Hex(command, 0, 5) + " " + std::string(2 * (command.size() - 5), '*');
}

void ApduTrace::Command(const crypto::SecureBytes& command) {
  if (out_)
    Line("> " + MaskedCommand(command));
}

void ApduTrace::Answer(const crypto::SecureBytes& answer) {
  if (!out_)
    return;
  if (answer.size() < 2) {
    Line("< (keine Antwort)");
    return;
  }
  std::string data = Hex(answer, 0, answer.size() - 2);
  // The last two bytes are the status word, set apart by a blank: "6F00 9000", or just "9000"
  // without data.
  Line("< " + (data.empty() ? "" : data + " ") + Hex(answer, answer.size() - 2));
}

void ApduTrace::Line(std::string_view line) {
  if (out_)
    *out_ << line << '\n' << std::flush;
}

} // namespace zev::siblings
