#include "CardText.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace zev::tools {

namespace {

// iconv's name of the character set.
const char* IconvName(sim::CardKind kind) {
  return kind == sim::CardKind::ZKA ? "WINDOWS-1252" : "ISO-8859-1";
}

class Converter {
public:
  explicit Converter(const char* to) : handle_(::iconv_open(to, "UTF-8")) {
    if (handle_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("no conversion from UTF-8 to ") + to);
  }
  ~Converter() { ::iconv_close(handle_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // False when a character cannot be converted or the input is not UTF-8.
  bool Convert(const std::string& in, std::string& out) {
    out.assign(in.size(), '\0'); // single-byte targets: never longer than UTF-8
    char* source = const_cast<char*>(in.data());
    std::size_t sourceLeft = in.size();
    char* target = out.data();
    std::size_t targetLeft = out.size();
    if (::iconv(handle_, &source, &sourceLeft, &target, &targetLeft) == static_cast<std::size_t>(-1))
      return false;
    out.resize(out.size() - targetLeft);
    return true;
  }

private:
  iconv_t handle_;
};

} // namespace

const char* CardCharsetName(sim::CardKind kind) {
  return kind == sim::CardKind::ZKA ? "Windows-1252" : "Latin-1";
}

std::string ToCardText(const std::string& utf8, sim::CardKind kind, const std::string& field) {
  Converter converter(IconvName(kind));
  std::string text;
  if (!converter.Convert(utf8, text))
    throw std::invalid_argument(field + ": not UTF-8, or a character a " +
                                std::string(sim::CardKindName(kind)) + " card cannot store (it stores " +
                                CardCharsetName(kind) + ")");
  return text;
}

} // namespace zev::tools
