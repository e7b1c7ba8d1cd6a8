#pragma once

#include <string>

namespace zev::kavio {

// The file named by the "TraceFile" setting, the user's before the machine's; "" when neither
// names one. Read on every call, so a changed setting takes effect without a restart.
std::string TraceFilePath();

} // namespace zev::kavio
