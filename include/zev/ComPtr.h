// Owning smart pointer for COM interface pointers: one reference, released exactly once.
#pragma once

#include <utility>

#include <objbase.h>

namespace zev {

template <typename T> class ComPtr {
public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes an additional reference to p.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_)
      p_->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }

  // Adopts a pointer that already carries a reference.
  static ComPtr Attach(T* p) noexcept {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Hands the reference to the caller.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr))
      p->Release();
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Out-parameter for calls that return a new reference; releases the current one first.
  T** Put() noexcept {
    Reset();
    return &p_;
  }
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // QueryInterface into another smart pointer; returns the HRESULT of the query.
  template <typename U> HRESULT As(REFIID iid, ComPtr<U>& out) const noexcept {
    if (!p_)
      return E_POINTER;
    return p_->QueryInterface(iid, out.PutVoid());
  }

private:
  T* p_ = nullptr;
};

} // namespace zev
