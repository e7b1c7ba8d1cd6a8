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

// Runs `binary` (a copy of zevsec) like RunZevsec, as the user `uid` (with that user's group): for a
// root run to see what another user sees. Exit code 77 when that user cannot reach the registry
// named by ZEV_COMPAT_ROOT.
ZevsecResult RunZevsecAs(const std::string& binary, unsigned uid, const std::vector<std::string>& args,
                         const std::string& input = {});

// Runs zevsec on a pseudo-terminal of its own, as a person at a terminal would: whenever the
// terminal shows the next prompt of `answers` and its reader has switched the echo off (each
// prompt is one for a PIN), the line after it is typed. out is all the terminal
// showed; err stays empty (both streams go to the terminal).
ZevsecResult RunZevsecOnTerminal(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& answers);

} // namespace zev::test
