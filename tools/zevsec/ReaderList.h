// The PC/SC readers pcscd offers, asked through pcsc-lite directly.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace zev::tools {

class ReaderList {
public:
  struct Reader {
    std::string name;
    bool cardPresent = false;
    bool pinPad = false; // the reader offers secure PIN entry (class 2)
  };

  // What pcsc-lite answered; kept apart from the Windows types, which pcsc-lite defines its own way.
  struct Failure : std::runtime_error {
    Failure(unsigned long code, const std::string& text, std::string hintText)
        : std::runtime_error(text), pcscCode(code), hint(std::move(hintText)) {}
    unsigned long pcscCode;
    std::string hint;
  };

  // Throws Failure when pcscd cannot be reached.
  static std::vector<Reader> List();
};

} // namespace zev::tools
