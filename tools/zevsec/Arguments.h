// What the command line gave: the global options and the values of every command's own options,
// filled in by CLI11 while it parses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SecuritySession.h"

namespace zev::tools {

struct Arguments {
  SessionOptions session;
  bool json = false;

  std::vector<std::string> assignments; // contact set/new: FIELD=VALUE...
  bool eraseConfirmed = false;
  bool withModulus = false;
  std::string digest, signature, sessionKey, cryptogram, modulus, certificate, bankKey;
  long keyId = 0, keyNumber = 0, keyVersion = 0, certificateType = 0;
  bool machine = false;
  std::string settingName;
  std::optional<std::string> settingValue;
};

} // namespace zev::tools
