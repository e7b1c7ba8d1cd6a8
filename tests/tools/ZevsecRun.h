// Runs the zevsec binary as a user would: arguments, standard input, environment of this process.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zev::test {

struct ZevsecResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// extraEnvironment is set for the child only.
ZevsecResult RunZevsec(const std::vector<std::string>& args, const std::string& input = {},
                       const std::map<std::string, std::string>& extraEnvironment = {});

} // namespace zev::test
