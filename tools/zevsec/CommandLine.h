// zevsec's command line: the global options, and every row of the command table registered with
// CLI11 as a subcommand whose callback names the row chosen.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

#include "Arguments.h"
#include "CommandTable.h"

namespace zev::tools {

class CommandLine {
public:
  explicit CommandLine(Arguments& arguments);

  // The command chosen; nullopt with the exit code when help or the version was asked for, or a
  // usage error was reported (as JSON with --json).
  const Command* Parse(int argc, char** argv, int& exitCode);

private:
  void AddGlobalOptions();
  void AddCommands();
  // The usage error for a word that names no command of the group it follows, with a suggestion.
  std::optional<std::string> UnknownCommand(const CLI::ParseError& error);
  // --help or --version with --json: one JSON object, as every other answer.
  int PrintAsJson(const CLI::ParseError& success);

  Arguments& arguments_;
  CLI::App app_;
  const Command* chosen_ = nullptr;
};

} // namespace zev::tools
