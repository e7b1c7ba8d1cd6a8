// A BSTR the host owns: freed with SysFreeString (which wipes it), converted to and from UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <oleauto.h>

#include "base/SecureString.h"

namespace zev::client {

class HostBstr {
public:
  HostBstr() noexcept = default;
  explicit HostBstr(std::u16string_view text);
  HostBstr(const HostBstr&) = delete;
  HostBstr& operator=(const HostBstr&) = delete;
  HostBstr(HostBstr&& other) noexcept : bstr_(std::exchange(other.bstr_, nullptr)) {}
  HostBstr& operator=(HostBstr&& other) noexcept;
  ~HostBstr() { SysFreeString(bstr_); }

  static HostBstr FromUtf8(std::string_view text);
  // For PINs: the intermediate UTF-16 buffer is wiped as well.
  static HostBstr FromSecret(const crypto::SecureString& text);

  BSTR Get() const noexcept { return bstr_; }
  BSTR* Put() noexcept;
  bool Empty() const noexcept { return SysStringLen(bstr_) == 0; }
  std::string ToUtf8() const;

private:
  BSTR bstr_ = nullptr;
};

// UTF-16 to UTF-8 with WideCharToMultiByte; null gives "".
std::string Utf8(const OLECHAR* text, std::size_t length);

} // namespace zev::client
