// The APDU trace of a card terminal: every command ("> ") and answer ("< ") in hex, one line
// each. The data of VERIFY (INS 20) and CHANGE REFERENCE DATA (INS 24) appear as asterisks.
#pragma once

#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/SecureString.h"

namespace zev::siblings {

class ApduTrace {
public:
  // The trace goes to one place at a time: a stream the caller keeps alive, or a file (appended;
  // throws std::runtime_error when it cannot be opened). Null / empty stops it.
  void SetStream(std::ostream* out);
  void SetFile(const std::string& path);
  const std::string& FilePath() const noexcept { return path_; }

  void Command(const crypto::SecureBytes& command);
  // answer: data and status word; fewer than two bytes is traced as no answer.
  void Answer(const crypto::SecureBytes& answer);
  void Line(std::string_view line);

  // The text of a command as the trace shows it.
  static std::string MaskedCommand(const crypto::SecureBytes& command);

private:
  std::ostream* out_ = nullptr;
  std::unique_ptr<std::ofstream> file_;
  std::string path_;
};

} // namespace zev::siblings
