/*
 * Turns a failed HRESULT into an exception with readable text. Check throws through FromCall,
 * which lets TakeCallFailure collect what the component left on the thread and fall back to
 * SystemText. This has to happen before another COM call on the same thread replaces the error
 * information.
 */
#include "HostError.h"

#include <oleauto.h>

#include <zev/ComPtr.h>

#include "HostBstr.h"

namespace zev::client {

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

} // namespace

// The base class is initialised first and copies the description, so moving it into the member
// afterwards is sound.
HostError::HostError(HRESULT hr, std::string description, std::string source, std::string hint)
    : std::runtime_error(description), hr_(hr), description_(std::move(description)),
      source_(std::move(source)), hint_(std::move(hint)) {}

HostError HostError::FromCall(HRESULT hr, const std::string& operation) {
  auto [description, source] = TakeCallFailure(hr, operation);
  return HostError(hr, std::move(description), source.empty() ? operation : std::move(source), {});
}

HostError HostError::Plain(std::string description, std::string hint) {
  return HostError(E_FAIL, std::move(description), "zevsec", std::move(hint));
}

CallFailure TakeCallFailure(HRESULT hr, const std::string& operation) {
  CallFailure failure;
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so a second call for the same
  // failure would find nothing.
  if (GetErrorInfo(0, info.Put()) == S_OK && info) {
    HostBstr text;
    if (SUCCEEDED(info->GetDescription(text.Put())))
      failure.description = Trimmed(text.ToUtf8());
    HostBstr from;
    if (SUCCEEDED(info->GetSource(from.Put())))
      failure.source = from.ToUtf8();
  }
  if (failure.description.empty())
    failure.description = SystemText(hr);
  if (failure.description.empty())
    failure.description = operation + " failed";
  return failure;
}

HRESULT Check(HRESULT hr, const std::string& operation) {
  if (FAILED(hr))
    throw HostError::FromCall(hr, operation);
  return hr;
}

std::string SystemText(HRESULT hr) {
  LPWSTR buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, which is why it is copied
  // here and then released with LocalFree.
  std::string text = n > 0 && buffer ? Utf8(buffer, n) : std::string();
  if (buffer)
    LocalFree(buffer);
  return Trimmed(text);
}

} // namespace zev::client
