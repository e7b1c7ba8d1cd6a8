// The thread's COM apartment for the lifetime of the command; everything COM is released before.
#pragma once

#include <objbase.h>

namespace zev::client {

class ComApartment {
public:
  ComApartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (initialised_)
      CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

private:
  bool initialised_;
};

} // namespace zev::client
