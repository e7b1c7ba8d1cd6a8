/*
 * Implements the wsprintf family through one Format template for both character types. Format
 * copies literal text, parses each conversion's flags, width, precision and size prefix into a
 * Conversion, and has PutNumber, TextArgument or CharArgument take the next argument. The pieces
 * collect in an Output, and the caller's buffer is written only by Finish at the end, so arguments
 * may point into that buffer.
 */
#include <cstdarg>
#include <cstring>
#include <string>

#include <windows.h>

#include "Unicode.h"

namespace {

// wsprintf never writes more than 1024 characters, the terminator included.
constexpr std::size_t kMaxOutput = 1023;

template <typename Char> class Output {
public:
  // Characters past the limit are dropped silently while formatting goes on, so the returned
  // length is what was stored, not what the full text would have needed.
  void Put(Char c) {
    if (text_.size() < kMaxOutput)
      text_.push_back(c);
  }
  void Pad(std::size_t count, Char c) {
    for (std::size_t i = 0; i < count; ++i)
      Put(c);
  }
  template <typename Piece> void Append(const Piece& piece) {
    for (auto c : piece)
      Put(static_cast<Char>(c));
  }
  // No buffer size is known here: the caller must provide room for the text and its terminator, up
  // to 1024 characters.
  int Finish(Char* buffer) const {
    std::memcpy(buffer, text_.data(), text_.size() * sizeof(Char));
    buffer[text_.size()] = 0;
    return static_cast<int>(text_.size());
  }

private:
  std::basic_string<Char> text_;
};

struct Conversion {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  std::size_t width = 0;
  // -1 means that no precision was given, which differs from 0: "%.0d" prints nothing for a zero
  // value.
  int precision = -1;
};

// Narrow arguments are ANSI text; in the other function's character type they are converted
// through the ANSI code page.
std::u16string Widen(const char* text, std::size_t limit) {
  return zev::compat::AnsiToUtf16(std::string_view(text, strnlen(text, limit)));
}

std::string Narrow(const char16_t* text, std::size_t limit) {
  std::size_t length = 0;
  while (length < limit && text[length])
    ++length;
  return zev::compat::Utf16ToAnsi(std::u16string_view(text, length));
}

template <typename Char> std::basic_string<Char> TextArgument(bool wide, va_list& args, std::size_t limit) {
  if (wide) {
    const auto* text = va_arg(args, const char16_t*);
    if (!text)
      return {u'(', u'n', u'u', u'l', u'l', u')'};
    if constexpr (sizeof(Char) == 1) {
      return Narrow(text, limit);
    } else {
      std::size_t length = 0;
      while (length < limit && text[length])
        ++length;
      return std::u16string(text, length);
    }
  }
  const auto* text = va_arg(args, const char*);
  if (!text)
    return {'(', 'n', 'u', 'l', 'l', ')'};
  if constexpr (sizeof(Char) == 1)
    return std::string(text, strnlen(text, limit));
  else
    return Widen(text, limit);
}

template <typename Char> std::basic_string<Char> CharArgument(bool wide, va_list& args) {
  // Variadic calls promote characters to int, so they must be fetched as int and cut down
  // afterwards.
  const int value = va_arg(args, int);
  if (wide) {
    const auto c = static_cast<char16_t>(value);
    if constexpr (sizeof(Char) == 1)
      return Narrow(&c, 1);
    else
      return std::u16string(1, c);
  }
  const auto c = static_cast<char>(value);
  if constexpr (sizeof(Char) == 1)
    return std::string(1, c);
  else
    return Widen(&c, 1);
}

template <typename Char> void PutNumber(Output<Char>& out, const Conversion& conv, char type, va_list& args) {
  // LONG is 32 bits here as on Windows, so 'l' reads the same width as no prefix.
  const int raw = va_arg(args, int);
  bool negative = false;
  std::uint32_t magnitude = static_cast<std::uint32_t>(raw);
  if ((type == 'd' || type == 'i') && raw < 0) {
    negative = true;
    // Negating as unsigned also works for the smallest int, whose magnitude 2147483648 does not
    // fit a signed one.
    magnitude = 0u - magnitude;
  }
  const unsigned base = (type == 'x' || type == 'X') ? 16 : 10;
  const char* digitSet = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  // The body runs at least once, so that zero gets its digit.
  do {
    digits.insert(digits.begin(), digitSet[magnitude % base]);
    magnitude /= base;
  } while (magnitude);
  if (conv.precision == 0 && raw == 0)
    digits.clear();
  // Precision is a minimum number of digits and leaves out the sign: "%.5d" with -42 gives
  // "-00042".
  if (conv.precision > 0 && digits.size() < static_cast<std::size_t>(conv.precision))
    digits.insert(0, static_cast<std::size_t>(conv.precision) - digits.size(), '0');

  std::string prefix = negative ? "-" : "";
  // This cannot overwrite a minus sign, since negative is set for 'd' and 'i' only.
  if (conv.alternate && base == 16 && raw != 0)
    prefix = type == 'X' ? "0X" : "0x";
  const std::size_t length = prefix.size() + digits.size();
  const std::size_t fill = conv.width > length ? conv.width - length : 0;
  if (conv.left) {
    out.Append(prefix);
    out.Append(digits);
    out.Pad(fill, ' ');
  } else if (conv.zero && conv.precision < 0) {
    // Zeros go between prefix and digits, so "%06d" with -42 gives "-00042". A '-' flag or an
    // explicit precision turns zero filling off.
    out.Append(prefix);
    out.Pad(fill, '0');
    out.Append(digits);
  } else {
    out.Pad(fill, ' ');
    out.Append(prefix);
    out.Append(digits);
  }
}

template <typename Char> int Format(Char* buffer, const Char* format, va_list incoming) {
  if (!buffer || !format)
    return 0;
  constexpr bool kWide = sizeof(Char) != 1;
  // A local copy, so that the helpers can take the argument list by reference.
  va_list args;
  va_copy(args, incoming);
  Output<Char> out;
  for (const Char* p = format; *p; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.Put('%');
      continue;
    }
    Conversion conv;
    // Flags may come in any order and repeat. A leading '0' is taken here, so the width starts at
    // a nonzero digit: "%-08d" means left, zero and width 8.
    for (;; ++p) {
      if (*p == '-')
        conv.left = true;
      else if (*p == '0')
        conv.zero = true;
      else if (*p == '#')
        conv.alternate = true;
      else
        break;
    }
    while (*p >= '0' && *p <= '9')
      conv.width = conv.width * 10 + static_cast<std::size_t>(*p++ - '0');
    if (*p == '.') {
      ++p;
      conv.precision = 0;
      while (*p >= '0' && *p <= '9')
        conv.precision = conv.precision * 10 + (*p++ - '0');
    }
    // Size prefixes: 'l'/'w' make text arguments wide, 'h' narrow; numbers are 32 bits either way.
    int textWidth = 0;
    if (*p == 'l' || *p == 'w')
      textWidth = 1, ++p;
    else if (*p == 'h')
      textWidth = -1, ++p;
    // The format ended inside a conversion, as in "50%". Leaving the loop matters, because its ++p
    // would step past the terminator. The va_end below still runs.
    if (!*p)
      break;

    const Char type = *p;
    switch (type) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      PutNumber(out, conv, static_cast<char>(type), args);
      break;
    case 's':
    case 'S':
    case 'c':
    case 'C': {
      // Lower case is the function's own character type, upper case the other one.
      const bool wide = textWidth != 0 ? textWidth > 0 : ((type == 's' || type == 'c') == kWide);
      // For characters a precision is parsed but has no effect.
      const std::size_t limit = conv.precision >= 0 && (type == 's' || type == 'S')
                                    ? static_cast<std::size_t>(conv.precision)
                                    : SIZE_MAX;
      const std::basic_string<Char> text = (type == 's' || type == 'S')
                                               ? TextArgument<Char>(wide, args, limit)
                                               : CharArgument<Char>(wide, args);
      // The width applies to the text after the precision has cut it: "%5.2s" with "abc" gives
      // three spaces and "ab".
      const std::size_t fill = conv.width > text.size() ? conv.width - text.size() : 0;
      if (!conv.left)
        out.Pad(fill, conv.zero ? '0' : ' ');
      out.Append(text);
      if (conv.left)
        out.Pad(fill, ' ');
      break;
    }
    // No argument is consumed here, and the flags and width parsed before the character are
    // dropped.
    default:
      // Windows copies an unknown conversion character as it stands.
      out.Put(type);
      break;
    }
  }
  va_end(args);
  return out.Finish(buffer);
}

} // namespace

extern "C" {

int WINAPI wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
  return Format(buffer, format, args);
}

int WINAPI wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
  return Format(buffer, format, args);
}

int WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  // Format works on its own copy of the list, so this one still needs its own va_end.
  const int length = Format(buffer, format, args);
  va_end(args);
  return length;
}

int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int length = Format(buffer, format, args);
  va_end(args);
  return length;
}

} // extern "C"
