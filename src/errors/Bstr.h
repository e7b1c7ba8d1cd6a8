// Owning BSTR. Null and empty are the same text; copies that cannot be allocated throw
// svCOM::Exception(E_OUTOFMEMORY).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

#include <oleauto.h>

#include "base/OleString.h"

namespace zev {

class Bstr {
public:
  Bstr() noexcept = default;
  // Copies the text (null stays null).
  explicit Bstr(const OLECHAR* text);
  explicit Bstr(OleStringView text);
  Bstr(const Bstr& other);
  Bstr(Bstr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
  ~Bstr() { Reset(); }

  Bstr& operator=(const Bstr& other) {
    Bstr(other).Swap(*this);
    return *this;
  }
  Bstr& operator=(Bstr&& other) noexcept {
    Bstr(std::move(other)).Swap(*this);
    return *this;
  }

  // The text of a BSTR given in, copied: BSTRs may hold embedded zeros, so the length prefix counts.
  static Bstr CopyOf(BSTR b);
  // Narrow text converted with the thread's ANSI code page.
  static Bstr FromAnsi(std::string_view text);
  static Bstr Attach(BSTR b) noexcept {
    Bstr result;
    result.b_ = b;
    return result;
  }
  BSTR Detach() noexcept { return std::exchange(b_, nullptr); }
  // Wipes the text before it is freed: it may be a PIN or a command carrying one, and not every
  // SysFreeString wipes (Windows' does not).
  void Reset() noexcept;
  void Swap(Bstr& other) noexcept { std::swap(b_, other.b_); }

  BSTR Get() const noexcept { return b_; }
  // Out-parameter for calls that return a new BSTR; frees the current one first.
  BSTR* Put() noexcept {
    Reset();
    return &b_;
  }
  UINT Length() const noexcept { return b_ ? SysStringLen(b_) : 0; }
  bool Empty() const noexcept { return Length() == 0; }
  OleStringView View() const noexcept { return b_ ? OleStringView(b_, Length()) : OleStringView(); }
  // The text converted with the thread's ANSI code page.
  std::string ToAnsi() const;

private:
  BSTR b_ = nullptr;
};

} // namespace zev
