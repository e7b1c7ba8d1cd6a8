#pragma once

#include <atomic>

#include <oleauto.h>

#include "TypeLibFile.h"

namespace zev::compat {

// The ITypeLib that LoadTypeLibEx hands out. RegisterTypeLib reaches the parsed file through a
// query for this class's own IID, so it never mistakes another implementation for one of these.
class TypeLibObject final : public ITypeLib {
public:
  static constexpr IID kIid = {0x7a4cbe2e, 0x46f1, 0x4c0e, {0x9f, 0x43, 0x1b, 0x58, 0x2e, 0x61, 0xd0, 0x8a}};

  explicit TypeLibObject(TypeLibFile file) : file_(std::move(file)) {}

  const TypeLibFile& File() const { return file_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  UINT STDMETHODCALLTYPE GetTypeInfoCount() override;

private:
  ~TypeLibObject() = default;

  std::atomic<ULONG> references_{1};
  const TypeLibFile file_;
};

} // namespace zev::compat
