#include "errors/svCOM.h"

#include "base/Bstr.h"
#include "errors/MessageText.h"

namespace svCOM {

namespace {

BSTR DescriptionFromAnsi(const char* text) {
  return text ? zev::Bstr::FromAnsi(text).Detach() : nullptr;
}

// Copies of an exception are made while it is in flight, where a throw would end the process; a
// copy that cannot be allocated falls back to the system's text for the code.
BSTR CopyOrNull(BSTR b) {
  return b ? SysAllocStringLen(b, SysStringLen(b)) : nullptr;
}

} // namespace

Error::Error(HRESULT code, UINT messageId)
    : Exception(code), description_(zev::msg::Load(messageId).Detach()) {}

Error::Error(HRESULT code, UINT messageId, const char* sourcePath, int line)
    : Exception(code, sourcePath, line), description_(zev::msg::Load(messageId).Detach()) {}

Error::Error(HRESULT code, const char* text) : Exception(code), description_(DescriptionFromAnsi(text)) {}

Error::Error(HRESULT code, const char* text, const char* sourcePath, int line)
    : Exception(code, sourcePath, line), description_(DescriptionFromAnsi(text)) {}

Error::Error(HRESULT code, const OLECHAR* text) : Exception(code), description_(zev::Bstr(text).Detach()) {}

Error::Error(const Error& other) : Exception(other), description_(CopyOrNull(other.description_)) {}

Error::~Error() {
  SysFreeString(description_);
}

BSTR Error::GetDescription() const {
  if (description_)
    return CopyOrNull(description_);
  return Exception::GetDescription();
}

} // namespace svCOM
