// What CreateErrorInfo hands out: one object that is filled through ICreateErrorInfo and read
// through IErrorInfo.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <oleauto.h>

namespace zev::compat {

// The two base interfaces share one reference count and one set of fields, so what is set through
// one is at once visible through the other.
class ErrorInfoObject final : public ICreateErrorInfo, public IErrorInfo {
public:
  ErrorInfoObject() = default;
  ErrorInfoObject(const ErrorInfoObject&) = delete;
  ErrorInfoObject& operator=(const ErrorInfoObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override;
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) override;
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) override;
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) override;
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) override;

  HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override;
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) override;
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) override;
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) override;
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) override;

private:
  // Private, so that the object can neither live on the stack nor be deleted from outside; Release
  // is the way to end it.
  ~ErrorInfoObject() = default;

  // Both helpers take mutex_ themselves, and it is not recursive, so they must not be called with
  // it held.
  HRESULT Store(std::u16string& field, LPOLESTR text);
  HRESULT Copy(const std::u16string& field, BSTR* out);

  // Starts at 1: the creator already owns a reference and must release it, even after
  // QueryInterface has added another.
  std::atomic<ULONG> references_{1};
  // Error information may be handed to another thread, so its fields are guarded.
  std::mutex mutex_;
  GUID guid_ = GUID_NULL;
  std::u16string source_;
  std::u16string description_;
  std::u16string helpFile_;
  DWORD helpContext_ = 0;
};

} // namespace zev::compat
