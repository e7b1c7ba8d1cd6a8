/*
 * Runs one table row from start to finish and turns its outcome into an exit code. A row with run
 * prints for itself and supplies the code; any other row goes through OnCard, which does the cheap
 * refusals, opens the session and returns JSON for Run to print. Errors travel as exceptions up to
 * RunCommand, the one place where they are reported.
 */
#include "CommandRunner.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "CardImageKind.h"
#include "HiveHealth.h"
#include "ReaderList.h"
#include "SettingsStore.h"
#include "client/ComApartment.h"

namespace zev::tools {

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// Opening /dev/tty tests for a controlling terminal, which can exist even when standard input is a
// pipe. O_NOCTTY keeps the test from acquiring one.
bool HasTerminal() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0)
    return false;
  ::close(tty);
  return true;
}

// What --keypad needs before the module is asked: the setting, and for the simulated reader (whose
// keypad is this terminal) a terminal.
void CheckKeypad(const SessionOptions& session) {
  if (!session.keypad)
    return;
  // Only the exact text "1" passes; an absent setting is refused in the same way as another value.
  const auto value = SettingsStore::Read(*SettingsStore::Find("CardReaderClass2"));
  if (!value || value->text != "1")
    throw HostError(E_NOTIMPL, "--keypad needs the setting CardReaderClass2 = 1.", "zevsec",
                    "Run `zevsec config set CardReaderClass2 1` once; the module takes the PIN on the keypad "
                    "only then.");
  if (!session.cardImage.empty() && !HasTerminal())
    throw HostError(
        E_NOTIMPL, "There is no terminal for the simulated reader's keypad.", "zevsec",
        "The simulated keypad is the terminal zevsec runs in: run it in one, or drop --keypad and "
        "pass the PIN with --pin-stdin.");
}

Json OnCard(const Command& command, const Arguments& arguments) {
  // The row's own check and the keypad check come before the session, so a wrong argument is
  // refused without touching the card.
  if (command.check)
    command.check(arguments);
  CheckKeypad(arguments.session);
  const std::string imageKind =
      arguments.session.cardImage.empty() ? std::string() : CardImageKind(arguments.session.cardImage);
  // The session is declared before the commands that hold a reference to it, so it is destroyed
  // after them. It ends when this function returns, before the result is printed.
  SecuritySession session(arguments.session);
  CardCommands commands(session, imageKind);
  return command.onCard(commands, arguments);
}

int Run(const Command& command, const Arguments& arguments, const OutputWriter& out) {
  // Declared first so that it outlives whatever the command creates, including the card session.
  client::ComApartment apartment;
  if (command.checksHive)
    HiveHealth::Check();
  if (command.run)
    return command.run(arguments, out);
  const Json result = OnCard(command, arguments);
  out.Print(result);
  return 0;
}

} // namespace

int RunCommand(const Command& command, const Arguments& arguments) {
  // Built outside the try block so that the handlers below can report through it.
  const OutputWriter out(arguments.json, std::cout, std::cerr,
                         HintContext{.command = command.path,
                                     .virtualCard = !arguments.session.cardImage.empty(),
                                     .keypad = arguments.session.keypad,
                                     .root = geteuid() == 0});
  try {
    return Run(command, arguments, out);
  } catch (const CLI::ValidationError& e) {
    out.PrintUsageError(e.what());
    return kUsageError;
  } catch (const Declined& declined) {
    out.PrintDeclined(declined);
    return kFailed;
  } catch (const HostError& e) {
    out.PrintError(e);
    return kFailed;
  } catch (const ReaderList::Failure& e) {
    out.PrintError(HostError(static_cast<HRESULT>(e.pcscCode), e.what(), "pcsc-lite", e.hint));
    return kFailed;
  } catch (const std::exception& e) {
    out.PrintError(HostError::Plain(e.what()));
    return kFailed;
  }
}

} // namespace zev::tools
