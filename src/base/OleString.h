// Text in the platform's OLE character type: what BSTRs and the wide Windows calls hold.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

#include <oleauto.h>

namespace zev {

using OleString = std::basic_string<OLECHAR>;
using OleStringView = std::basic_string_view<OLECHAR>;

} // namespace zev
