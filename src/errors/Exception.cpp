/*
 * Implements the base exception: it keeps a code and a source position, finds the system's text
 * for the code, and installs both text and source name as COM error information. GetDescription is
 * virtual, so Install uses whatever text a derived class supplies.
 */
#include "errors/svCOM.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include <zev/ComPtr.h>

#include "base/Bstr.h"

namespace svCOM {

namespace {

// Frees what FormatMessage allocated.
struct LocalText {
  LPSTR text = nullptr;
  // LocalFree accepts null, so a failed FormatMessage needs no special case.
  ~LocalText() { LocalFree(text); }
};

} // namespace

Exception::Exception(HRESULT code) : code_(code) {}

Exception::Exception(HRESULT code, const char* sourcePath, int line) : code_(code), line_(line) {
  if (!sourcePath)
    return;
  std::string_view file(sourcePath);
  // Accepts both separators: "src\errors/a.cpp" is kept as "a.cpp".
  const std::size_t separator = file.find_last_of("\\/");
  if (separator != std::string_view::npos)
    file.remove_prefix(separator + 1);
  // Cuts the name to 260 characters; file_ starts zeroed, so the terminator is already there.
  const std::size_t length = std::min(file.size(), sizeof file_ - 1);
  std::memcpy(file_, file.data(), length);
}

Exception::Exception(const Exception& other) : std::exception(other), code_(other.code_), line_(other.line_) {
  std::memcpy(file_, other.file_, sizeof file_);
}

Exception::~Exception() = default;

BSTR Exception::GetDescription() const {
  LocalText message;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code_), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPSTR>(&message.text), 0, nullptr);
  if (length == 0 || !message.text)
    return nullptr;
  try {
    return zev::Bstr::FromAnsi(std::string_view(message.text, length)).Detach();
  } catch (const Exception&) {
    // No memory for the text: the caller gets no description, but the code still reaches the host.
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

HRESULT Exception::Report(REFCLSID clsid) const {
  // Runs while an exception is being handled at the COM boundary: nothing may leave it.
  try {
    Install(clsid);
  } catch (...) {
  }
  return code_;
}

void Exception::Install(REFCLSID clsid) const {
  zev::ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.Put())) || !create)
    return;

  const zev::Bstr description = zev::Bstr::Attach(GetDescription());
  // Without a description the error information is still installed with its source.
  if (description.Get())
    create->SetDescription(description.Get());

  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId)
    create->SetSource(progId);
  CoTaskMemFree(progId);

  zev::ComPtr<IErrorInfo> info;
  if (SUCCEEDED(create.As(IID_IErrorInfo, info)))
    SetErrorInfo(0, info.Get());
}

} // namespace svCOM
