/*
 * Builds the CLI11 parser from the command table and turns a parse into either a table row or an
 * exit code. The constructor registers global options and commands; option values land directly in
 * the caller's Arguments, which must outlive this object. During Parse, the callback of the
 * matched subcommand stores its row in chosen_, which Parse then returns. Failures arrive as CLI11
 * exceptions: help and version end with code 0, the rest go through one usage-error writer, with a
 * friendlier text where a command word is missing or unknown.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>

#include "OutputWriter.h"

namespace zev::tools {

namespace {

// Replaces CLI11's own error codes, so a parse failure exits like a validation error raised later
// in RunCommand.
constexpr int kUsageError = 2;

constexpr const char* kKeypadHelp =
    "Type the PIN on the reader's keypad (secure PIN entry of a class-2 reader, AuthenticateUI). "
    "Needs the setting CardReaderClass2 = \"1\": zevsec config set CardReaderClass2 1";

// A contact slot as the card counts them; the card's own range is checked when it is known.
const CLI::Validator kContactSlot(
    [](std::string& text) -> std::string {
      // The order of the tests matters: length and digits are checked first, so std::stoi gets one
      // to three digits and can neither throw nor overflow. "000" is refused as zero, while "007"
      // passes as slot 7.
      if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) == 0)
        return "a contact slot from 1 (`zevsec contacts` lists the card's slots), got '" + text + "'";
      return {};
    },
    "SLOT");

// Levenshtein distance kept in a single row: row[j] is the cost of turning the first i characters
// of a into the first j of b. A swap of two letters counts as two edits, so "shwo" is 2 away from
// "show".
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Saves the upper-left cell before row[0] is overwritten; the inner loop passes it along
    // through above, because row[j] is replaced in place.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped word most likely meant: one it starts, or one a few edits away.
std::string Suggestion(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  // Starting at 3 with a strict comparison accepts at most two edits. On a tie the earlier name
  // stays, and an empty result means that nothing was close enough.
  std::size_t bestDistance = 3;
  for (const std::string& name : names) {
    // A word that starts a name counts as distance 0 and so beats any spelling match: "dec" finds
    // "decrypt", although four letters are missing.
    const std::size_t distance = name.rfind(word, 0) == 0 ? 0 : EditDistance(word, name);
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

// Scans the raw arguments because a failed parse may have stopped before it stored the --json
// flag. Words after "--" are positional and do not count.
bool AskedForJson(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--json") == 0)
      return true;
  return false;
}

} // namespace

CommandLine::CommandLine(Arguments& arguments)
    : arguments_(arguments),
      app_("zevsec: the chip card security module for HBCI home banking, from the command line.\n"
           "A card in a PC/SC reader (--reader) or a virtual card image (--card). PINs are typed without "
           "echo, "
           "or read from standard input with --pin-stdin; never given as arguments.",
           "zevsec") {
  // These settings come before AddCommands because CLI11 subcommands inherit fallthrough when they
  // are created. It lets a global option follow the command, as in `zevsec keys --json`.
  app_.require_subcommand(1);
  app_.fallthrough();
  app_.set_version_flag("--version", "zevsec " ZEV_VERSION);
  AddGlobalOptions();
  AddCommands();
}

void CommandLine::AddGlobalOptions() {
  SessionOptions& session = arguments_.session;
  auto* reader = app_.add_option("--reader", session.reader,
                                 "A PC/SC reader (see `zevsec readers`), used through the banking component");
  app_.add_option("--card", session.cardImage,
                  "A virtual card image (zevsim new), used in the simulated terminal")
      ->excludes(reader);
  app_.add_option("--wait", session.imageWait,
                  "Seconds to wait for another program to let go of the --card image (default 5)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // At most four digits reach std::stoi, so the conversion cannot overflow before the
            // comparison with 3600.
            if (text.empty() || text.size() > 4 ||
                text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > 3600)
              return "seconds from 0 to 3600, got '" + text + "'";
            return {};
          },
          "SECONDS"));
  app_.add_option("--contact", session.contact,
                  "Security media ID: the contact slot to select (default: the card's default contact)")
      ->check(kContactSlot);
  app_.add_flag("--keypad", session.keypad, kKeypadHelp);
  app_.add_flag("--pin-stdin", session.pinStdin,
                "Read the PIN from standard input, one line per PIN (for scripts)");
  app_.add_flag(
      "--json", arguments_.json,
      "Machine-readable output: one JSON object on standard output, also for errors (the README gives "
      "its fields)");
  app_.add_option(
      "--trace", session.trace,
      "Append every card command and answer to FILE (the terminal's \"Trace\" parameter; PIN data "
      "shown as asterisks)");
}

void CommandLine::AddCommands() {
  // A group joins where its first command stands, so that --help lists the commands in the table's order.
  std::map<std::string, CLI::App*> groups;
  const auto group = [&](const std::string& name) {
    // Creates a group once, on its first row; later rows such as "contact xml" reuse the App that
    // "contact show" created. A group without an entry in CommandGroups() still works, but with
    // empty help.
    if (!groups.count(name)) {
      const auto known = std::find_if(CommandGroups().begin(), CommandGroups().end(),
                                      [&](const CommandGroup& g) { return name == g.name; });
      groups[name] = app_.add_subcommand(name, known == CommandGroups().end() ? "" : known->help);
      groups[name]->require_subcommand(1);
    }
    return groups[name];
  };
  for (const Command& command : Commands()) {
    const std::string path = command.path;
    // Splits at the first space: "contact set" becomes the subcommand "set" under the group
    // "contact", while "keys" goes directly under the root.
    const std::size_t space = path.find(' ');
    CLI::App* parent = space == std::string::npos ? &app_ : group(path.substr(0, space));
    CLI::App* sub =
        parent->add_subcommand(space == std::string::npos ? path : path.substr(space + 1), command.help);
    if (command.options)
      command.options(*sub, arguments_);
    // The reference names an element of the static table, not a loop copy, so the stored pointer
    // stays valid after this function returns.
    sub->callback([this, &command] { chosen_ = &command; });
  }
}

// Returns nullopt for errors it has no better text for, and Parse then uses CLI11's message. CLI11
// raises RequiredError both for a missing subcommand and for a missing option, so the two are told
// apart below.
std::optional<std::string> CommandLine::UnknownCommand(const CLI::ParseError& error) {
  if (!dynamic_cast<const CLI::RequiredError*>(&error))
    return std::nullopt;
  CLI::App* group = &app_;
  std::string prefix;
  // Follows the subcommands that were matched, down to the deepest one. For `zevsec contact foo`
  // it stops at the contact group with the prefix "contact ", whose trailing space is cut off
  // again where the prefix is quoted alone.
  while (!group->get_subcommands().empty()) {
    group = group->get_subcommands().front();
    prefix += group->get_name() + " ";
  }
  std::vector<std::string> names;
  // The filter overload lists the registered subcommands, whereas the call without arguments above
  // lists those that were parsed.
  for (const CLI::App* command : group->get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(command->get_name());
  // A required option or argument of a command is CLI11's own message.
  if (names.empty() || !group->get_subcommands().empty())
    return std::nullopt;
  std::string list;
  for (const std::string& name : names)
    list += (list.empty() ? "" : ", ") + name;
  const std::vector<std::string> rest = app_.remaining();
  if (rest.empty())
    return (prefix.empty() ? std::string("no command given")
                           : "'" + prefix.substr(0, prefix.size() - 1) + "' needs a command") +
           "; commands: " + list;
  std::string message = "unknown command '" + prefix + rest.front() + "'";
  if (const std::string meant = Suggestion(rest.front(), names); !meant.empty())
    message += "; did you mean '" + prefix + meant + "'?";
  return message + "; commands: " + list;
}

int CommandLine::PrintAsJson(const CLI::ParseError& success) {
  Json document;
  if (dynamic_cast<const CLI::CallForVersion*>(&success)) {
    document["version"] = ZEV_VERSION;
  } else {
    // CLI11 hands the help on to the command asked about.
    document["help"] = app_.help();
  }
  std::cout << document.dump(2) << "\n";
  return 0;
}

// On success exitCode is left untouched, so the caller may read it only when the result is null.
const Command* CommandLine::Parse(int argc, char** argv, int& exitCode) {
  try {
    app_.parse(argc, argv);
    return chosen_;
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for help and version requests as well; a zero exit code separates them from
    // real errors.
    if (e.get_exit_code() == 0) { // --help, --version
      exitCode = AskedForJson(argc, argv) ? PrintAsJson(e) : app_.exit(e);
      return nullptr;
    }
    const OutputWriter out(AskedForJson(argc, argv), std::cout, std::cerr);
    out.PrintUsageError(UnknownCommand(e).value_or(e.what()));
    exitCode = kUsageError;
    return nullptr;
  }
}

} // namespace zev::tools
