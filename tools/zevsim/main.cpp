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

constexpr int kUsageError = 2;
constexpr unsigned kMaxWaitSeconds = 3600;

// "bank=Name,country=280,blz=12345678,user=U1,customer=C1,service=2,address=host,suffix=3000",
// the texts in the character set of the kind's cards.
zev::sim::NewContact ParseContact(const std::string& text, zev::sim::CardKind kind) {
  zev::sim::NewContact contact;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos)
      end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty())
      continue;
    std::size_t eq = item.find('=');
    if (eq == std::string::npos)
      throw CLI::ValidationError("--contact", "expected KEY=VALUE, got '" + item + "'");
    std::string key = item.substr(0, eq);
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

std::string UsageFailure(const CLI::App*, const CLI::Error& e) {
  return std::string("zevsim: ") + e.what() + "\nRun with --help for more information.\n";
}

// A usage error the parser does not see: a word where a command belongs.
void RequireKnownCommand(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-')
    return;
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
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    throw std::runtime_error("cannot find this program's folder: " + error.message());
  if (self == std::filesystem::path(ZEV_ZEVSIM_BUILT))
    return ZEV_PINPAD_DRIVER_BUILT;
  return (self.parent_path() / ZEV_PINPAD_DRIVER_INSTALLED).lexically_normal().string();
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"Virtual chip cards of the Orlanet, GD and ZKA kinds: create, show, unblock, serve to pcscd."};
  app.require_subcommand(1);
  app.failure_message(UsageFailure);
  app.set_version_flag("--version", "zevsim " ZEVSIM_VERSION);

  zev::sim::NewCardOptions options;
  std::string kind;
  std::vector<std::string> contacts;
  std::string image;
  unsigned gdVersion = 0;
  unsigned imageWait = static_cast<unsigned>(zev::sim::kDefaultImageWait.count());
  auto waitOption = [&](CLI::App* command) {
    command->add_option("--wait", imageWait, "Seconds to wait for another program to let go of the image")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxWaitSeconds))
        ->type_name("SECONDS");
  };
  bool force = false;
  CLI::App* create = app.add_subcommand("new", "Create a card image with fresh keys.");
  create->add_option("--kind", kind, "Card kind: " + zev::sim::CardKindNames())->required();
  create->add_flag("--force", force, "Replace an existing image (never one another program holds)");
  waitOption(create);
  create->add_option("--pin", options.pin, "PIN of the new card (test data; default 123456)");
  create->add_option("--write-protection-code", options.writeProtectionCode, "GD: write-protection code");
  create->add_option(
      "--contact", contacts,
      "A bank contact, repeatable: bank=,country=,blz=,user=,customer=,service=1|2,address=,suffix=");
  create->add_flag("--transport", options.transportState, "GD, ZKA: PIN still in its transport state");
  create->add_flag("--certificate", options.withCertificate, "Put customer certificates on the card");
  create->add_flag("--two-key", options.zkaTwoKeys, "ZKA: one key for signing and deciphering");
  create->add_flag("--public-key-lsb-first", options.publicKeyLsbFirst,
                   "Orlanet: READ PUBLIC KEY gives the user moduli least significant byte first");
  create->add_option("--signature-counter", options.signatureCounter, "Signatures already made");
  create->add_option("--issuer-code", options.issuerCode,
                     "5 digits of the serial naming the issuer (default 12345)");
  CLI::Option* gdVersionOption =
      create->add_option("--gd-version", gdVersion, "GD: version byte of the status answer")
          ->check(CLI::Range(0, 255));
  create->add_option("IMAGE", image, "Path of the image to write")->required();

  CLI::App* show =
      app.add_subcommand("show", "Print a readable summary of an image (no PINs, no private keys).");
  show->add_option("IMAGE", image, "Path of the image")->required();

  bool newPin = false;
  CLI::App* unblock = app.add_subcommand(
      "unblock", "Give the PINs of a virtual card all their tries again, as the bank does for a real one.");
  unblock->add_flag("--new-pin", newPin, "Also set a new PIN, read as one line from standard input");
  waitOption(unblock);
  unblock->add_option("IMAGE", image, "Path of the image")->required();

  zev::tools::ServeOptions serve{{},
                                 zev::sim::VpcdBridge::kDefaultPort,
                                 std::chrono::seconds(10),
                                 {},
                                 false,
                                 zev::tools::kDefaultPinpadSocket,
                                 {},
                                 {}};
  unsigned keypadTimeout = 0;
  unsigned waitSeconds = 10;
  CLI::App* serveCommand = app.add_subcommand(
      "serve", "Serve the card to pcscd in the vpcd reader \"Virtual PCD 00 00\" until stopped.");
  serveCommand->add_option("--port", serve.port, "TCP port of the vpcd reader on localhost")
      ->capture_default_str();
  serveCommand
      ->add_option("--wait", waitSeconds,
                   "Seconds to wait for vpcd, at start and after a restart, and for another program "
                   "to let go of the image")
      ->capture_default_str()
      ->check(CLI::Range(1u, kMaxWaitSeconds))
      ->type_name("SECONDS");
  serveCommand->add_option("--trace", serve.trace,
                           "Append every command and answer in hex to FILE (PIN data as asterisks)");
  serveCommand->add_flag(
      "--pinpad", serve.pinpad,
      "Serve the card in the virtual PIN-pad reader \"ZEVSim PIN-Pad\" instead (see reader-conf)");
  serveCommand->add_option("--socket", serve.socket, "--pinpad: the reader's socket, its DEVICENAME")
      ->capture_default_str();
  serveCommand->add_option("--keypad-input", serve.keypadInput,
                           "--pinpad: read the keypad's entries from FILE or a FIFO, one a line, "
                           "\"cancel\" for the cancel key (default: this terminal)");
  serveCommand
      ->add_option(
          "--keypad-timeout", keypadTimeout,
          "--pinpad: at most SECONDS for a keypad entry (default: the time-out the PIN entry asks for)")
      ->check(CLI::Range(1, 255));
  serveCommand->add_option("IMAGE", serve.image, "Path of the image")->required();

  std::string pin;
  std::string confSocket = zev::tools::kDefaultPinpadSocket;
  std::string confDriver;
  CLI::App* readerConf = app.add_subcommand(
      "reader-conf", "Print the reader.conf.d entry of the virtual PIN-pad reader for this zevsim's driver.");
  readerConf->add_option("--socket", confSocket, "The socket `serve --pinpad` listens on")
      ->capture_default_str();
  readerConf->add_option("--driver", confDriver, "The driver's path (default: the one of this zevsim)");

  try {
    RequireKnownCommand(app, argc, argv);
    app.parse(argc, argv);
    if (create->parsed()) {
      auto parsedKind = zev::sim::ParseCardKind(kind);
      if (!parsedKind)
        throw CLI::ValidationError("--kind", zev::sim::CardKindNames() + ", not '" + kind + "'");
      options.kind = *parsedKind;
      for (const auto& c : contacts)
        options.contacts.push_back(ParseContact(c, options.kind));
      if (*gdVersionOption)
        options.gdVersion = static_cast<std::uint8_t>(gdVersion);
    }
    if (unblock->parsed() && newPin)
      pin = PinFromStandardInput();
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kUsageError;
  } catch (const std::invalid_argument& e) {
    return app.exit(CLI::ValidationError(e.what())) == 0 ? 0 : kUsageError;
  }

  const std::chrono::seconds wait(imageWait);
  try {
    if (create->parsed()) {
      zev::sim::CreateCardImage(image, options, zev::sim::BuiltInCardKinds(),
                                force ? zev::sim::ExistingImage::Replace : zev::sim::ExistingImage::Refuse,
                                wait);
      std::cout << "created " << zev::sim::CardKindName(options.kind) << " card " << image << "\n";
      return 0;
    }
    if (show->parsed()) {
      std::cout << zev::sim::DescribeCardImage(image);
      return 0;
    }
    if (unblock->parsed()) {
      const std::vector<std::string> names =
          zev::sim::UnblockCardImage(image, pin, zev::sim::BuiltInCardKinds(), wait);
      if (names.empty())
        std::cout << image << ": no PIN was blocked or used up; nothing changed\n";
      else
        std::cout << "unblocked " << image << ": " << Joined(names) << " (all tries again"
                  << (pin.empty() ? "" : ", new PIN") << ")\n";
      return 0;
    }
    if (readerConf->parsed()) {
      std::cout << zev::tools::ReaderConf(confDriver.empty() ? PinpadDriver() : confDriver, confSocket);
      return 0;
    }
    serve.wait = std::chrono::seconds(waitSeconds);
    serve.keypadTimeout = std::chrono::seconds(keypadTimeout);
    return zev::tools::Serve(serve);
  } catch (const zev::sim::CardImageExists& e) {
    std::cerr << "zevsim: " << e.what() << "; --force replaces it\n";
    return 1;
  } catch (const std::invalid_argument& e) {
    return app.exit(CLI::ValidationError(e.what())) == 0 ? 0 : kUsageError;
  } catch (const std::exception& e) {
    std::cerr << "zevsim: " << e.what() << "\n";
    return 1;
  }
}
