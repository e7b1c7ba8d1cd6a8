// The client's error family under the names zevsec's files use.
#pragma once

#include "client/HostError.h"

namespace zev::tools {

using client::Check;
using client::HostError;
using client::SystemText;

} // namespace zev::tools
