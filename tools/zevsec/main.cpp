// zevsec: the command-line host of the security module "Sorvent.ZEVSecurityICC.1".
// Exit codes: 0 success, 1 a failed operation, 2 a usage error.
#include "CommandLine.h"
#include "CommandRunner.h"
#include "PinReader.h"

int main(int argc, char** argv) {
  zev::tools::KeepSecretsOutOfCoreDumps();
  zev::tools::Arguments arguments;
  zev::tools::CommandLine commandLine(arguments);
  int exitCode = 0;
  const zev::tools::Command* command = commandLine.Parse(argc, argv, exitCode);
  return command ? zev::tools::RunCommand(*command, arguments) : exitCode;
}
