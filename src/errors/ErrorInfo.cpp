/*
 * Carries the thread's COM error object inside an exception: construction takes it off the thread,
 * copies share it by reference count, and Report puts it back for the host.
 */
#include "errors/svCOM.h"

namespace svCOM {

namespace {

IErrorInfo* TakeThreadErrorInfo() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK)
    return nullptr;
  return info;
}

} // namespace

ErrorInfo::ErrorInfo(HRESULT code) : Exception(code), errorInfo_(TakeThreadErrorInfo()) {}

ErrorInfo::ErrorInfo(HRESULT code, const char* sourcePath, int line)
    : Exception(code, sourcePath, line), errorInfo_(TakeThreadErrorInfo()) {}

ErrorInfo::ErrorInfo(const ErrorInfo& other) : Exception(other), errorInfo_(other.errorInfo_) {
  if (errorInfo_)
    errorInfo_->AddRef();
}

ErrorInfo::~ErrorInfo() {
  if (errorInfo_)
    errorInfo_->Release();
}

BSTR ErrorInfo::GetDescription() const {
  if (errorInfo_) {
    BSTR description = nullptr;
    // An empty description counts as none, so the system's text is used instead.
    if (SUCCEEDED(errorInfo_->GetDescription(&description)) && SysStringLen(description) > 0)
      return description;
    SysFreeString(description);
  }
  return Exception::GetDescription();
}

HRESULT ErrorInfo::Report(REFCLSID clsid) const {
  if (!errorInfo_)
    return Exception::Report(clsid);
  SetErrorInfo(0, errorInfo_);
  // The thread holds its own reference now. Clearing the pointer keeps the destructor from
  // releasing twice.
  errorInfo_->Release();
  errorInfo_ = nullptr;
  return Code();
}

} // namespace svCOM
