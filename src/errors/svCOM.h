// The module's error family. Inside the module every failure is one of these, thrown by value;
// at the COM boundary ExceptionToHResult turns the one in flight into an HRESULT and error
// information. File and line are kept for diagnosis and never reported.
#pragma once

#include <exception>

#include <windows.h>

#include <oleauto.h>

namespace svCOM {

class Exception : public std::exception {
public:
  explicit Exception(HRESULT code);
  Exception(HRESULT code, const char* sourcePath, int line);
  Exception(const Exception& other);
  Exception& operator=(const Exception&) = delete;
  ~Exception() override;

  HRESULT Code() const noexcept { return code_; }
  int Line() const noexcept { return line_; }
  // The part of the source path after its last separator.
  const char* File() const noexcept { return file_; }

  // A new BSTR the caller frees, or null: the system's message text for the code.
  virtual BSTR GetDescription() const;
  // Installs error information for the host (description, source = ProgID of clsid) and
  // returns the code; never throws.
  virtual HRESULT Report(REFCLSID clsid) const;

private:
  // Report's work; may throw when memory runs out.
  void Install(REFCLSID clsid) const;

  HRESULT code_;
  int line_ = 0;
  char file_[261] = {};
};

class Error : public Exception {
public:
  // Description = string-table entry messageId of the module, or null when there is none.
  Error(HRESULT code, UINT messageId);
  Error(HRESULT code, UINT messageId, const char* sourcePath, int line);
  // Description = the ANSI text converted with the thread's ANSI code page.
  Error(HRESULT code, const char* text);
  Error(HRESULT code, const char* text, const char* sourcePath, int line);
  Error(HRESULT code, const OLECHAR* text);
  Error(const Error& other);
  ~Error() override;

  BSTR GetDescription() const override;

private:
  BSTR description_ = nullptr;
};

class ErrorInfo : public Exception {
public:
  // Takes over the thread's current error information (which clears it on the thread).
  explicit ErrorInfo(HRESULT code);
  ErrorInfo(HRESULT code, const char* sourcePath, int line);
  ErrorInfo(const ErrorInfo& other);
  ~ErrorInfo() override;

  BSTR GetDescription() const override;
  HRESULT Report(REFCLSID clsid) const override;

private:
  // Report hands the taken-over information to the thread once.
  mutable IErrorInfo* errorInfo_ = nullptr;
};

} // namespace svCOM

namespace zev {

// Throws svCOM::ErrorInfo for a failed HRESULT, so the callee's error information reaches the
// host unchanged.
void ThrowIfFailed(HRESULT hr);
void ThrowIfFailed(HRESULT hr, const char* sourcePath, int line);

// For the catch-all at the end of every COM method: translates the exception in flight.
HRESULT ExceptionToHResult(REFCLSID clsid);

// The body of every COM method of the module: clears the thread's error information, runs body
// (which returns the HRESULT of success) and translates what it throws.
template <typename Body> HRESULT Guarded(REFCLSID clsid, Body&& body) {
  SetErrorInfo(0, nullptr);
  try {
    return body();
  } catch (...) {
    return ExceptionToHResult(clsid);
  }
}

} // namespace zev
