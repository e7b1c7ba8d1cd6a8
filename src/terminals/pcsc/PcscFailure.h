// A PC/SC result as the user sees it: the code as HRESULT (PC/SC codes are HRESULTs of facility
// 0x10) with a German description that says what to do.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/OleString.h"
#include "terminals/common/TerminalFailure.h"

namespace zev::banking {

siblings::TerminalFailure PcscFailure(std::uint32_t code, OleStringView reader);

} // namespace zev::banking
