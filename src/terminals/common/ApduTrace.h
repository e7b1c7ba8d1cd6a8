// The APDU trace of a card terminal: every command ("> ") and answer ("< ") in hex, one line
// each. What follows the header of a PIN command (VERIFY, CHANGE REFERENCE DATA, ENABLE and
// DISABLE VERIFICATION REQUIREMENT, RESET RETRY COUNTER), Lc included, and the data of the
// answers to them and to PSO DECIPHER (also when fetched by GET RESPONSE) appear as one fixed
// mask, which shows neither the secret nor its length.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/SecureString.h"
#include "terminals/common/TraceFile.h"

namespace zev::siblings {

class ApduTrace {
public:
  // The trace goes to one place at a time: a stream the caller keeps alive, or a file (appended,
  // see TraceFile; throws std::runtime_error when it cannot be opened). Null / empty stops it.
  void SetStream(std::ostream* out);
  void SetFile(const std::string& path);
  const std::string& FilePath() const noexcept { return path_; }

  void Command(const crypto::SecureBytes& command);
  // answer: data and status word of the last command; fewer than two bytes is traced as no answer.
  void Answer(const crypto::SecureBytes& answer);
  void Line(std::string_view line);

  // The text of a command as the trace shows it.
  static std::string MaskedCommand(const crypto::SecureBytes& command);

private:
  bool Active() const noexcept { return out_ || file_; }

  std::ostream* out_ = nullptr;
  std::unique_ptr<TraceFile> file_;
  std::string path_;
  // The answer to the last command carries a secret.
  bool secretAnswer_ = false;
};

} // namespace zev::siblings
