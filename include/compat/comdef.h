// _com_error: what the platform's COM wrapper classes throw for a failed HRESULT.
#pragma once

#include "oleauto.h"

class _com_error {
public:
  explicit _com_error(HRESULT hr) noexcept : hr_(hr) {}
  HRESULT Error() const noexcept { return hr_; }

private:
  HRESULT hr_;
};
