// A failed call as a host reports it: the HRESULT, the description and source of the error
// information the component left (or the system's text for the code), and a hint what to do
// where the thrower knows one (hosts add their own for the rest).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <windows.h>

namespace zev::client {

class HostError : public std::runtime_error {
public:
  HostError(HRESULT hr, std::string description, std::string source, std::string hint);
  HostError(HRESULT hr, std::string description) : HostError(hr, std::move(description), {}, {}) {}

  // Takes the thread's error information left by the failed call (GetErrorInfo); no hint.
  static HostError FromCall(HRESULT hr, const std::string& operation);
  // A failure of the host itself (source "zevsec"), without an HRESULT of a component.
  static HostError Plain(std::string description, std::string hint = {});

  HRESULT Code() const noexcept { return hr_; }
  const std::string& Description() const noexcept { return description_; }
  const std::string& Source() const noexcept { return source_; }
  const std::string& Hint() const noexcept { return hint_; }

private:
  HRESULT hr_;
  std::string description_;
  std::string source_;
  std::string hint_;
};

// What a failed call left in the thread's error information, taken from it (GetErrorInfo): the
// description, else the system's text for hr, else "<operation> failed"; the source, if any.
struct CallFailure {
  std::string description;
  std::string source;
};
CallFailure TakeCallFailure(HRESULT hr, const std::string& operation);

// Throws HostError::FromCall for a failed HRESULT; returns the HRESULT otherwise (S_FALSE counts).
HRESULT Check(HRESULT hr, const std::string& operation);

// The system's text for an HRESULT (FormatMessage), without the trailing line break.
std::string SystemText(HRESULT hr);

} // namespace zev::client
