// zevsec's commands, one row each: its name (a path such as "contact set"), its help, the options
// it adds, the checks that need no card, and what it runs. A command that uses the card runs on a
// session the caller opens; the others run on their own.
#pragma once

#include <span>
#include <string>

#include <CLI/CLI.hpp>

#include "Arguments.h"
#include "CardCommands.h"
#include "OutputWriter.h"

namespace zev::tools {

struct Command {
  const char* path;
  const char* help;
  void (*options)(CLI::App& command, Arguments& arguments); // may be null
  // Refuses what is wrong without the card's answer, before any PIN is asked; may be null.
  void (*check)(const Arguments& arguments);
  // Exactly one of the two: a command on the card, or one that prints itself and gives the exit code.
  Json (*onCard)(CardCommands& commands, const Arguments& arguments);
  int (*run)(const Arguments& arguments, const OutputWriter& out);
  bool checksHive = true; // the settings' hives are checked before the command runs
};

std::span<const Command> Commands();

// The groups whose subcommands are rows ("contact", "config"), with their help.
struct CommandGroup {
  const char* name;
  const char* help;
};
std::span<const CommandGroup> CommandGroups();

} // namespace zev::tools
