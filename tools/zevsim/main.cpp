// zevsim: virtual card images for tests and demos.
//   zevsim new --kind orlanet|gd|zka [--force] [--wait S] [options] IMAGE
//   zevsim show IMAGE
//   zevsim unblock [--new-pin] [--wait S] IMAGE
//   zevsim serve [--port N] [--wait S] [--trace FILE] IMAGE
//   zevsim serve --pinpad [--socket PATH] [--keypad-input FILE] [--trace FILE] IMAGE
//   zevsim reader-conf [--socket PATH] [--driver PATH]
// Exit codes: 0 success, 1 failure, 2 usage error.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "CardText.h"
#include "ServeCommand.h"
#include "sim/CardImage.h"
#include "sim/VirtualCard.h"
#include "sim/VpcdBridge.h"

namespace {

// Returned by main for every CLI11 error whose own exit code is not zero, so the library's
// separate numbers for its error classes never reach the shell.
constexpr int kUsageError = 2;
// Upper bound of both --wait options. The lower bound differs: new and unblock accept 0, serve
// starts at 1.
constexpr unsigned kMaxWaitSeconds = 3600;

// "bank=Name,country=280,blz=12345678,user=U1,customer=C1,service=2,address=host,suffix=3000",
// the texts in the character set of the kind's cards.
zev::sim::NewContact ParseContact(const std::string& text, zev::sim::CardKind kind) {
  zev::sim::NewContact contact;
  std::size_t start = 0;
  // The bound is <= so that the last item, which has no comma after it, also ends the loop. For
  // "bank=A,blz=1" (12 characters) the first pass ends at 6 and sets start to 7. The second finds
  // no comma, takes 12 as the end and sets start to 13.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos)
      end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    // Doubled or trailing commas and an empty text give empty items, which are skipped rather than
    // refused. An empty text therefore leaves the contact at its defaults.
    if (item.empty())
      continue;
    // Only the first '=' separates, so "address=a=b" gives the value "a=b". A comma cannot be part
    // of a value, as the text is split at commas first.
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
      throw CLI::ValidationError("--contact", "expected KEY=VALUE, got '" + item + "'");
    std::string key = item.substr(0, eq);
    // The conversion runs before the key is looked up, so it also happens for a key that is
    // refused further down. If a key is repeated, its last value wins.
    std::string value = zev::tools::ToCardText(item.substr(eq + 1), kind, "--contact " + key);
    if (key == "bank")
      contact.bankName = value;
    else if (key == "country")
      contact.countryCode = value;
    else if (key == "blz")
      contact.bankCode = value;
    else if (key == "user")
      contact.userId = value;
    else if (key == "customer")
      contact.customerId = value;
    else if (key == "service") {
      // This compares text, not numbers, so "01" is refused.
      if (value != "1" && value != "2")
        throw CLI::ValidationError("--contact", "service is 1 or 2");
      contact.commService = value == "1" ? 1 : 2;
    } else if (key == "address")
      contact.commAddress = value;
    else if (key == "suffix")
      contact.addressSuffix = value;
    else
      throw CLI::ValidationError("--contact", "unknown key '" + key + "'");
  }
  return contact;
}

// CLI11 calls this from App::exit for real errors only; help and version texts take another path
// there. main installs it with failure_message.
std::string UsageFailure(const CLI::App*, const CLI::Error& e) {
  return std::string("zevsim: ") + e.what() + "\nRun with --help for more information.\n";
}

// A usage error the parser does not see: a word where a command belongs.
void RequireKnownCommand(const CLI::App& app, int argc, char** argv) {
  // No argument, or an option in first place as in "zevsim --help", is left to the parser.
  if (argc < 2 || argv[1][0] == '-')
    return;
  // With an empty filter get_subcommands returns all registered commands. The overload without an
  // argument would return only the parsed ones, and this runs before the parse.
  for (const CLI::App* command : app.get_subcommands({}))
    if (command->get_name() == argv[1])
      return;
  std::string names;
  for (const CLI::App* command : app.get_subcommands({}))
    names += (names.empty() ? "" : ", ") + command->get_name();
  throw CLI::ValidationError("unknown command '" + std::string(argv[1]) + "'; commands: " + names);
}

// One line of standard input, which must not be a terminal: the PIN is not shown as it is typed.
std::string PinFromStandardInput() {
  if (::isatty(STDIN_FILENO))
    throw CLI::ValidationError("--new-pin",
                               "reads the PIN from standard input, which is a terminal here: give it through "
                               "a pipe (printf '%s\\n' 654321 | zevsim unblock --new-pin IMAGE)");
  std::string pin;
  // getline fails only if not a single character could be read, so a last line without a newline
  // is accepted. An empty line is refused, because an empty PIN means "no new PIN" to the unblock
  // command.
  if (!std::getline(std::cin, pin) || pin.empty())
    throw CLI::ValidationError("--new-pin", "no PIN on standard input");
  return pin;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The driver beside the zevsim that runs: the build tree's for the built zevsim, else the one
// installed with it (LIBDIR/zevsecurity beside its bin).
std::string PinpadDriver() {
  // With an error_code read_symlink does not throw, so the failure can be reported in words of our
  // own.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    throw std::runtime_error("cannot find this program's folder: " + error.message());
  // Compares the paths as text and does not ask the file system whether both name the same file.
  // The built path must be spelled as /proc/self/exe gives it.
  if (self == std::filesystem::path(ZEV_ZEVSIM_BUILT))
    return ZEV_PINPAD_DRIVER_BUILT;
  // A relative installed path is taken from the program's folder, not from the current one.
  // lexically_normal then folds the ".." parts: "/usr/bin" and "../lib/x" would give "/usr/lib/x".
  return (self.parent_path() / ZEV_PINPAD_DRIVER_INSTALLED).lexically_normal().string();
}

// What the command line gave, for every command.
struct Arguments {
  // The options of new write straight into this, except for the kind, the contacts and the GD
  // version, which the command's check converts and stores after the parse.
  zev::sim::NewCardOptions card;
  std::string kind;
  std::vector<std::string> contacts;
  std::string image;
  unsigned gdVersion = 0;
  // Set by NewCommand. It tells "--gd-version 0" from no option at all, which the number alone
  // cannot.
  CLI::Option* gdVersionOption = nullptr;
  unsigned imageWait = static_cast<unsigned>(zev::sim::kDefaultImageWait.count());
  bool force = false;
  bool newPin = false;
  // Stays empty unless --new-pin was given, and the run step words its message by that.
  std::string pin;
  // The values are matched by position, so their order must follow ServeOptions.
  zev::tools::ServeOptions serve{{},
                                 zev::sim::VpcdBridge::kDefaultPort,
                                 std::chrono::seconds(10),
                                 {},
                                 false,
                                 zev::tools::kDefaultPinpadSocket,
                                 {},
                                 {}};
  // This default is the one that counts: the run step of serve overwrites the 10 seconds set in
  // serve above with it.
  unsigned serveWait = 10;
  // Zero means not given; the option's range starts at 1, so it cannot be typed.
  unsigned keypadTimeout = 0;
  std::string confSocket = zev::tools::kDefaultPinpadSocket;
  std::string confDriver;
};

// A command: its options on the parser, what it checks once parsed (usage errors), and what it does.
struct Command {
  // Owned by the CLI::App that created it, so a Command must not outlive that app.
  CLI::App* parser;
  std::function<void()> check;
  std::function<int()> run;
};

void AddImageWait(CLI::App* command, Arguments& a) {
  command->add_option("--wait", a.imageWait, "Seconds to wait for another program to let go of the image")
      ->capture_default_str()
      ->check(CLI::Range(0u, kMaxWaitSeconds))
      ->type_name("SECONDS");
}

// The options and both lambdas keep references to the arguments, which must stay in place until
// the command has run. The parser fills them, check converts them and run uses them.
Command NewCommand(CLI::App& app, Arguments& a) {
  CLI::App* create = app.add_subcommand("new", "Create a card image with fresh keys.");
  create->add_option("--kind", a.kind, "Card kind: " + zev::sim::CardKindNames())->required();
  create->add_flag("--force", a.force, "Replace an existing image (never one another program holds)");
  AddImageWait(create, a);
  create->add_option("--pin", a.card.pin, "PIN of the new card (test data; default 123456)");
  create->add_option("--write-protection-code", a.card.writeProtectionCode, "GD: write-protection code");
  create->add_option(
      "--contact", a.contacts,
      "A bank contact, repeatable: bank=,country=,blz=,user=,customer=,service=1|2,address=,suffix=");
  create->add_flag("--transport", a.card.transportState, "GD, ZKA: PIN still in its transport state");
  create->add_flag("--certificate", a.card.withCertificate, "Put customer certificates on the card");
  create->add_flag("--two-key", a.card.zkaTwoKeys, "ZKA: one key for signing and deciphering");
  create->add_flag("--public-key-lsb-first", a.card.publicKeyLsbFirst,
                   "Orlanet: READ PUBLIC KEY gives the user moduli least significant byte first");
  create->add_option("--signature-counter", a.card.signatureCounter, "Signatures already made");
  create->add_option("--issuer-code", a.card.issuerCode,
                     "5 digits of the serial naming the issuer (default 12345)");
  a.gdVersionOption = create->add_option("--gd-version", a.gdVersion, "GD: version byte of the status answer")
                          ->check(CLI::Range(0, 255));
  create->add_option("IMAGE", a.image, "Path of the image to write")->required();
  // Contacts stay raw text until here because their conversion depends on the kind, and --kind may
  // come after --contact on the command line.
  auto check = [&a] {
    auto parsedKind = zev::sim::ParseCardKind(a.kind);
    if (!parsedKind)
      throw CLI::ValidationError("--kind", zev::sim::CardKindNames() + ", not '" + a.kind + "'");
    a.card.kind = *parsedKind;
    for (const auto& c : a.contacts)
      a.card.contacts.push_back(ParseContact(c, a.card.kind));
    // True only if the option was given; otherwise the card keeps its own default. The range 0 to
    // 255 checked by the parser makes the cast lossless.
    if (*a.gdVersionOption)
      a.card.gdVersion = static_cast<std::uint8_t>(a.gdVersion);
  };
  auto run = [&a] {
    zev::sim::CreateCardImage(a.image, a.card, zev::sim::BuiltInCardKinds(),
                              a.force ? zev::sim::ExistingImage::Replace : zev::sim::ExistingImage::Refuse,
                              std::chrono::seconds(a.imageWait));
    std::cout << "created " << zev::sim::CardKindName(a.card.kind) << " card " << a.image << "\n";
    return 0;
  };
  return {create, check, run};
}

Command ShowCommand(CLI::App& app, Arguments& a) {
  CLI::App* show =
      app.add_subcommand("show", "Print a readable summary of an image (no PINs, no private keys).");
  show->add_option("IMAGE", a.image, "Path of the image")->required();
  return {show, [] {},
          [&a] {
            std::cout << zev::sim::DescribeCardImage(a.image);
            return 0;
          }};
}

Command UnblockCommand(CLI::App& app, Arguments& a) {
  CLI::App* unblock = app.add_subcommand(
      "unblock", "Give the PINs of a virtual card all their tries again, as the bank does for a real one.");
  unblock->add_flag("--new-pin", a.newPin, "Also set a new PIN, read as one line from standard input");
  AddImageWait(unblock, a);
  unblock->add_option("IMAGE", a.image, "Path of the image")->required();
  // The PIN is read here and not in run, so a terminal or an empty input ends as a usage error
  // before the image is touched.
  auto check = [&a] {
    if (a.newPin)
      a.pin = PinFromStandardInput();
  };
  auto run = [&a] {
    const std::vector<std::string> names = zev::sim::UnblockCardImage(
        a.image, a.pin, zev::sim::BuiltInCardKinds(), std::chrono::seconds(a.imageWait));
    if (names.empty())
      std::cout << a.image << ": no PIN was blocked or used up; nothing changed\n";
    else
      std::cout << "unblocked " << a.image << ": " << Joined(names) << " (all tries again"
                << (a.pin.empty() ? "" : ", new PIN") << ")\n";
    return 0;
  };
  return {unblock, check, run};
}

Command ServeCommand(CLI::App& app, Arguments& a) {
  CLI::App* serve = app.add_subcommand(
      "serve", "Serve the card to pcscd in the vpcd reader \"Virtual PCD 00 00\" until stopped.");
  serve->add_option("--port", a.serve.port, "TCP port of the vpcd reader on localhost")
      ->capture_default_str();
  serve
      ->add_option("--wait", a.serveWait,
                   "Seconds to wait for vpcd, at start and after a restart, and for another program "
                   "to let go of the image")
      ->capture_default_str()
      ->check(CLI::Range(1u, kMaxWaitSeconds))
      ->type_name("SECONDS");
  serve->add_option("--trace", a.serve.trace,
                    "Append every command and answer in hex to FILE (PIN data as asterisks)");
  serve->add_flag(
      "--pinpad", a.serve.pinpad,
      "Serve the card in the virtual PIN-pad reader \"ZEVSim PIN-Pad\" instead (see reader-conf)");
  serve->add_option("--socket", a.serve.socket, "--pinpad: the reader's socket, its DEVICENAME")
      ->capture_default_str();
  serve->add_option("--keypad-input", a.serve.keypadInput,
                    "--pinpad: read the keypad's entries from FILE or a FIFO, one a line, "
                    "\"cancel\" for the cancel key (default: this terminal)");
  serve
      ->add_option(
          "--keypad-timeout", a.keypadTimeout,
          "--pinpad: at most SECONDS for a keypad entry (default: the time-out the PIN entry asks for)")
      ->check(CLI::Range(1, 255));
  serve->add_option("IMAGE", a.serve.image, "Path of the image")->required();
  return {serve, [] {},
          [&a] {
            a.serve.wait = std::chrono::seconds(a.serveWait);
            a.serve.keypadTimeout = std::chrono::seconds(a.keypadTimeout);
            return zev::tools::Serve(a.serve);
          }};
}

Command ReaderConfCommand(CLI::App& app, Arguments& a) {
  CLI::App* readerConf = app.add_subcommand(
      "reader-conf", "Print the reader.conf.d entry of the virtual PIN-pad reader for this zevsim's driver.");
  // Has the same default as --socket of serve. If serve is started with another path, the same
  // path must be given here for the entry to match.
  readerConf->add_option("--socket", a.confSocket, "The socket `serve --pinpad` listens on")
      ->capture_default_str();
  readerConf->add_option("--driver", a.confDriver, "The driver's path (default: the one of this zevsim)");
  return {readerConf, [] {},
          [&a] {
            // PinpadDriver is called only without --driver, so a given path works even where the
            // program's own folder cannot be found.
            std::cout << zev::tools::ReaderConf(a.confDriver.empty() ? PinpadDriver() : a.confDriver,
                                                a.confSocket);
            return 0;
          }};
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual chip cards of the Orlanet, GD and ZKA kinds: create, show, unblock, serve to pcscd."};
  // Exactly one command is required, so after a successful parse one of the commands below is
  // parsed and chosen is not null.
  app.require_subcommand(1);
  app.failure_message(UsageFailure);
  app.set_version_flag("--version", "zevsim " ZEVSIM_VERSION);
  Arguments arguments;
  // The braces evaluate from left to right, which fixes the order in which the commands are
  // registered.
  const std::vector<Command> commands{NewCommand(app, arguments), ShowCommand(app, arguments),
                                      UnblockCommand(app, arguments), ServeCommand(app, arguments),
                                      ReaderConfCommand(app, arguments)};
  const Command* chosen = nullptr;
  try {
    RequireKnownCommand(app, argc, argv);
    // Also throws for --help and --version; app.exit then prints their text and returns 0.
    app.parse(argc, argv);
    for (const Command& command : commands)
      if (command.parser->parsed())
        chosen = &command;
    chosen->check();
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsageError;
  } catch (const std::invalid_argument& e) {
    // A value refused in check with a plain invalid_argument is wrapped, so it is printed and
    // counted like a parser error.
    return app.exit(CLI::ValidationError(e.what())) == 0 ? 0 : kUsageError;
  }
  try {
    return chosen->run();
  } catch (const zev::sim::CardImageExists& e) {
    // Caught apart from the other failures to add the hint about --force; the exit code is the
    // same 1.
    std::cerr << "zevsim: " << e.what() << "; --force replaces it\n";
    return 1;
  } catch (const std::invalid_argument& e) {
    // Must stand before the handler for std::exception, its base class, which would turn this
    // usage error into exit code 1.
    return app.exit(CLI::ValidationError(e.what())) == 0 ? 0 : kUsageError;
  } catch (const std::exception& e) {
    std::cerr << "zevsim: " << e.what() << "\n";
    return 1;
  }
}
