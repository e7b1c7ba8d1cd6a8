// Buffers for secrets (PINs, write-protection codes, commands that carry them): wiped before
// their memory is given back, including the inline buffer of short strings.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <oleauto.h>

namespace zev::crypto {

// Overwrites size bytes at data in a way the compiler cannot leave out.
void Wipe(void* data, std::size_t size) noexcept;

template <typename T> struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

template <typename CharT>
class BasicSecureString : public std::basic_string<CharT, std::char_traits<CharT>, WipingAllocator<CharT>> {
  using Base = std::basic_string<CharT, std::char_traits<CharT>, WipingAllocator<CharT>>;

public:
  using Base::Base;
  BasicSecureString(const BasicSecureString&) = default;
  BasicSecureString(BasicSecureString&&) noexcept = default;
  BasicSecureString& operator=(const BasicSecureString&) = default;
  BasicSecureString& operator=(BasicSecureString&&) noexcept = default;
  ~BasicSecureString() { Wipe(this->data(), (this->capacity() + 1) * sizeof(CharT)); }
};

using SecureString = BasicSecureString<char>;
using SecureWString = BasicSecureString<OLECHAR>;
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

} // namespace zev::crypto
