/*
 * Converts between UTF-8 and the UTF-16 of a BSTR that HostBstr owns. Text going in passes through
 * Widen into a temporary buffer and from there into an allocated BSTR; text coming out passes
 * through Utf8. Invalid UTF-8 throws on the way in, while a failed conversion on the way out gives
 * an empty string.
 */
#include "HostBstr.h"

#include <windows.h>

#include <stdexcept>

namespace zev::client {

namespace {

template <typename Wide> Wide Widen(std::string_view text) {
  Wide wide;
  // MultiByteToWideChar fails on a length of zero, so without this return empty text would be
  // thrown as invalid UTF-8.
  if (text.empty())
    return wide;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  if (n <= 0)
    throw std::invalid_argument("text is not valid UTF-8");
  wide.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

} // namespace

HostBstr::HostBstr(std::u16string_view text)
    : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
  if (!bstr_)
    throw std::bad_alloc();
}

HostBstr& HostBstr::operator=(HostBstr&& other) noexcept {
  if (this != &other) {
    SysFreeString(bstr_);
    bstr_ = std::exchange(other.bstr_, nullptr);
  }
  return *this;
}

HostBstr HostBstr::FromUtf8(std::string_view text) {
  return HostBstr(Widen<std::u16string>(text));
}

HostBstr HostBstr::FromSecret(const crypto::SecureString& text) {
  const auto wide = Widen<crypto::SecureWString>(text);
  return HostBstr(std::u16string_view(wide.data(), wide.size()));
}

// Frees the old string first, because the callee overwrites the pointer without freeing what it
// held.
BSTR* HostBstr::Put() noexcept {
  SysFreeString(bstr_);
  bstr_ = nullptr;
  return &bstr_;
}

std::string HostBstr::ToUtf8() const {
  return Utf8(bstr_, SysStringLen(bstr_));
}

std::string Utf8(const OLECHAR* text, std::size_t length) {
  if (!text || length == 0)
    return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return {};
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), n, nullptr, nullptr);
  return narrow;
}

} // namespace zev::client
