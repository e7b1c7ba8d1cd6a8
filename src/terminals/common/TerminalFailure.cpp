/*
 * Publishes a failure as the thread's COM error object and converts text between UTF-8 and the
 * wide strings COM uses.
 */
#include "terminals/common/TerminalFailure.h"
#include "base/OleString.h"

#include <zev/ComPtr.h>

namespace zev::siblings {

// The error object is best effort: when it cannot be created, the caller still gets hr.
HRESULT ReportError(HRESULT hr, const OleString& description, REFIID iid, const OLECHAR* source) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.Put())))
    return hr;
  // The setters take non-const pointers, hence the local copies.
  OleString sourceText(source);
  OleString text(description);
  create->SetGUID(iid);
  create->SetSource(sourceText.data());
  create->SetDescription(text.data());
  ComPtr<IErrorInfo> info;
  if (SUCCEEDED(create.As(IID_IErrorInfo, info)))
    SetErrorInfo(0, info.Get());
  return hr;
}

std::string ToUtf8(OleStringView text) {
  if (text.empty())
    return {};
  // The first call only measures and the second fills. The length excludes a terminator, so n does
  // too; a failed measurement yields an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

OleString FromUtf8(std::string_view text) {
  if (text.empty())
    return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  OleString out(n > 0 ? n : 0, OLESTR('\0'));
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

} // namespace zev::siblings
