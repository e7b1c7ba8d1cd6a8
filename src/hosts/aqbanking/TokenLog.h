// The log domain of the crypt token, opened by whichever entry gwenhywfar calls first.
#pragma once

#include <gwenhywfar/logger.h>

namespace zev::hosts::aqbanking {

inline constexpr char kLogDomain[] = "zevsecurity";

inline void OpenTokenLog() {
  if (!GWEN_Logger_Exists(kLogDomain))
    GWEN_Logger_Open(kLogDomain, kLogDomain, nullptr, GWEN_LoggerType_Console, GWEN_LoggerFacility_User);
}

} // namespace zev::hosts::aqbanking
