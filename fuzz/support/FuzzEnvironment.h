// Process-wide setup every target shares: a private registry below a temporary folder (on
// /dev/shm when it exists, so hive and card-image writes cost little) and an apartment.
#pragma once

#include <string>

namespace zev::fuzz {

// The temporary folder; created, with ZEV_COMPAT_ROOT pointing at it, on the first call.
const std::string& FuzzFolder();

} // namespace zev::fuzz
