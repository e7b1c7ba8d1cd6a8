// Calls on a card terminal as a host makes them: the HRESULT together with the description of
// the error information it left, and BSTR arguments made from plain text.
#pragma once

#include <string>

#include <oleauto.h>
#include <zev/ComPtr.h>

namespace zev::test {

// OLECHAR is char16_t here and a 16-bit wchar_t on Windows; the tests speak u"" texts on both.
static_assert(sizeof(OLECHAR) == sizeof(char16_t));
inline const char16_t* Utf16(const OLECHAR* text) {
  return reinterpret_cast<const char16_t*>(text);
}

struct CallResult {
  HRESULT hr = S_OK;
  std::u16string source;
  std::u16string description;
};

template <typename Call> CallResult Outcome(Call&& call) {
  CallResult result;
  result.hr = call();
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) == S_OK && info) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text)) && text)
      result.description.assign(Utf16(text), SysStringLen(text));
    SysFreeString(text);
    if (SUCCEEDED(info->GetSource(&text)) && text)
      result.source.assign(Utf16(text), SysStringLen(text));
    SysFreeString(text);
  }
  return result;
}

// A BSTR that lives as long as the object.
class Text {
public:
  explicit Text(std::u16string_view text)
      : b_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()))) {
  }
  explicit Text(const std::string& ascii) : Text(std::u16string(ascii.begin(), ascii.end())) {}
  ~Text() { SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return b_; }

private:
  BSTR b_;
};

inline std::u16string Take(BSTR b) {
  std::u16string text = b ? std::u16string(Utf16(b), SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return text;
}

} // namespace zev::test
