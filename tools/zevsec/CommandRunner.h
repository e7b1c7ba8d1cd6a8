// Runs the command the command line chose: the checks that need no card first, then the card
// session where the command uses the card, and every outcome reported as the writer says (one
// JSON object with --json). Exit codes: 0 success, 1 a failed operation, 2 a usage error.
#pragma once

#include "Arguments.h"
#include "CommandTable.h"

namespace zev::tools {

int RunCommand(const Command& command, const Arguments& arguments);

} // namespace zev::tools
