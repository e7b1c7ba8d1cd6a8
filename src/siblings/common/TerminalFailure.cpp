/*
 * Publishes error details for COM callers and converts text between UTF-16 and UTF-8. ReportError
 * passes its HRESULT through unchanged, so a caller can return its result directly. If the error
 * object cannot be made, only the description is lost.
 */
#include "siblings/common/TerminalFailure.h"

#include <zev/ComPtr.h>

namespace zev::siblings {

HRESULT ReportError(HRESULT hr, const std::u16string& description, REFIID iid, const char16_t* source) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.Put()))) return hr;
  // SetSource and SetDescription take non-const pointers, hence the local copies.
  std::u16string sourceText(source);
  std::u16string text(description);
  create->SetGUID(iid);
  create->SetSource(sourceText.data());
  create->SetDescription(text.data());
  ComPtr<IErrorInfo> info;
  if (SUCCEEDED(create.As(IID_IErrorInfo, info))) SetErrorInfo(0, info.Get());
  return hr;
}

std::string ToUtf8(std::u16string_view text) {
  if (text.empty()) return {};
  // The first call only measures and the second one fills. With an explicit length no terminator
  // is counted: "ü" is one UTF-16 unit and gives n = 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(n > 0 ? n : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace zev::siblings
