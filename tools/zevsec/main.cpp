// zevsec: the command-line host of the security module "Sorvent.ZEVSecurityICC.1".
// Exit codes: 0 success, 1 a failed operation, 2 a usage error.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "CardCommands.h"
#include "ComApartment.h"
#include "Demo.h"
#include "HiveHealth.h"
#include "HostError.h"
#include "OutputWriter.h"
#include "PinReader.h"
#include "ReaderList.h"
#include "SecuritySession.h"
#include "ServerRegistration.h"
#include "SettingsStore.h"
#include <zev/Hex.h>

namespace {

using zev::tools::Json;

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr const char* kKeypadHelp =
    "Type the PIN on the reader's keypad (secure PIN entry of a class-2 reader, AuthenticateUI). "
    "Needs the setting CardReaderClass2 = \"1\": zevsec config set CardReaderClass2 1";

// Hex digits of an even count (a whole number of bytes); digits > 0 asks for exactly that many.
CLI::Validator Hex(std::size_t digits = 0) {
  // An empty return string means that the text is accepted. The lambda holds its own copy of the
  // digit count, since the validator outlives this call.
  return CLI::Validator(
      [digits](std::string& text) -> std::string {
        if (text.empty() || !zev::hex::AllDigits(text))
          return "expected hex digits, got '" + text + "'";
        // Hex(40) given 38 digits stops here with "expected 40 hex digits, got 38"; with a count
        // of 0 the length is left to the parity check below.
        if (digits && text.size() != digits)
          return "expected " + std::to_string(digits) + " hex digits, got " + std::to_string(text.size());
        // Two digits make a byte, so "abc" is refused although each character is a hex digit.
        if (text.size() % 2)
          return "expected whole bytes (an even number of hex digits), got " + std::to_string(text.size());
        return {};
      },
      digits ? std::to_string(digits) + " HEX DIGITS" : "HEX");
}

// A contact slot as the card counts them; the card's own range is checked when it is known.
const CLI::Validator kContactSlot(
    [](std::string& text) -> std::string {
      // The tests run from left to right, so stoi sees one to three decimal digits and can neither
      // throw nor overflow. "7" and "007" pass as slot 7, while "0" and "000" are refused.
      if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) == 0)
        return "a contact slot from 1 (`zevsec contacts` lists the card's slots), got '" + text + "'";
      return {};
    },
    "SLOT");

// The names CLI11 gives commands, for a word that names none.
std::string CommandNames(const CLI::App& app) {
  std::string names;
  // The filter that accepts everything makes CLI11 return all declared commands; without a filter
  // it returns only those parsed from the command line.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + command->get_name();
  return names;
}

Json Readers() {
  // Starts as an array, so a system without readers gives an empty list and not null.
  Json rows = Json::array();
  for (const auto& reader : zev::tools::ReaderList::List())
    rows.push_back({{"reader", reader.name}, {"card", reader.cardPresent}, {"pinPad", reader.pinPad}});
  return Json{{"readers", rows}};
}

Json Register(bool unregister, bool machine) {
  const bool root = geteuid() == 0;
  if (machine && !root)
    throw zev::tools::HostError(
        E_ACCESSDENIED, "Die Registrierung für alle Benutzer braucht Administratorrechte.", "zevsec",
        "Run `sudo zevsec register --machine`, or register for yourself without --machine.");
  Json rows = Json::array();
  bool ok = true;
  std::string hiveCause;
  for (const auto& outcome :
       zev::tools::ServerRegistration::Run(zev::tools::ServerRegistration::Libraries(), unregister)) {
    const bool done = SUCCEEDED(outcome.result);
    ok = ok && done;
    if (!outcome.hive.empty())
      hiveCause = outcome.hive;
    rows.push_back({{"library", outcome.library},
                    {"path", outcome.path.empty() ? Json() : Json(outcome.path)},
                    {"result", done ? (unregister ? "unregistered" : "registered")
                                    : zev::tools::OutputWriter::HexCode(outcome.result) + " " +
                                          zev::tools::SystemText(outcome.result)}});
  }
  Json result{{"hive", root ? "machine" : "user"}, {"libraries", rows}};
  if (!unregister)
    if (const auto notes = zev::tools::ServerRegistration::Shadowing(); !notes.empty())
      result["shadowing"] = notes;
  if (!ok) {
    zev::tools::OutputWriter(false, std::cout, std::cerr).Print(result);
    throw zev::tools::HostError(
        E_FAIL,
        unregister ? "Nicht alle Komponenten ließen sich abmelden."
                   : "Nicht alle Komponenten ließen sich registrieren.",
        "zevsec",
        hiveCause.empty()
            ? "The libraries are looked up in ../lib beside the zevsec binary; build them first."
            : hiveCause);
  }
  return result;
}

Json ConfigGet(const std::string& name) {
  Json rows = Json::array();
  for (const auto& setting : zev::tools::SettingsStore::Settings()) {
    // An empty name selects every setting.
    if (!name.empty() && name != setting.name)
      continue;
    const auto value = zev::tools::SettingsStore::Read(setting);
    // A secret shows only whether it is set and where, or why it is not used.
    const auto secretState = [&] { return value->note.empty() ? std::string("(set, hidden)") : value->note; };
    // An unset setting is shown as null, with "default" as its origin. secretState dereferences
    // the value, so it may only be called once the value is known to exist.
    Json shown = value ? (setting.secret ? Json(secretState()) : Json(value->text)) : Json();
    rows.push_back(
        {{"name", setting.name},
         {"value", shown},
         {"from", value ? Json(value->hive) : Json("default")},
         {"where", value && !value->where.empty() ? Json(value->where) : Json()},
         {"hives",
          setting.hives == zev::tools::SettingsStore::Hives::MachineOnly ? "machine" : "user, machine"},
         {"default", setting.defaultValue},
         {"meaning", setting.meaning}});
  }
  // The settings table is not empty, so no rows can only mean that the name matched nothing. The
  // ValidationError makes main return the usage exit code.
  if (rows.empty())
    throw CLI::ValidationError("NAME", "unknown setting '" + name + "'");
  return Json{{"settings", rows}};
}

Json ConfigSet(const std::string& name, const std::optional<std::string>& value, bool machine,
               bool pinStdin) {
  const auto* setting = zev::tools::SettingsStore::Find(name);
  if (!setting)
    throw CLI::ValidationError("NAME", "unknown setting '" + name + "'");
  if (setting->secret) {
    // Command-line arguments can show up in process listings and in the shell history, so a secret
    // given this way is refused before anything is stored.
    if (value)
      throw CLI::ValidationError(
          "VALUE", std::string(setting->name) +
                       " is a secret: it is typed (or read with --pin-stdin), never given as an argument");
    const zev::crypto::SecureString code =
        zev::tools::PinReader(pinStdin).Read("Code (16 hex digits, empty removes it): ");
    // Checked before the write, so a mistyped code leaves the stored one in place. Empty input
    // passes, because it asks for removal.
    if (!code.empty() && !zev::tools::SettingsStore::IsIssuerCode(code))
      throw CLI::ValidationError("VALUE", "the code is 16 hex digits");
    zev::tools::SettingsStore::Write(*setting, machine, code);
    // Read back to report where the code now lives. After a removal there is normally nothing to
    // read, and the location is null.
    const auto now = zev::tools::SettingsStore::Read(*setting);
    return Json{{"name", setting->name},
                {"value", code.empty() ? "removed" : "(set, hidden)"},
                {"where", now ? Json(now->where) : Json()}};
  }
  // A missing VALUE differs from an empty one: `config set TraceFile` is an error, while `config
  // set TraceFile ""` removes the setting.
  if (!value)
    throw CLI::ValidationError("VALUE", "missing value (an empty value removes the setting)");
  // An empty value must pass here, or the setting could not be removed.
  if (name == "CardReaderClass2" && !value->empty() && *value != "0" && *value != "1")
    throw CLI::ValidationError("VALUE", "CardReaderClass2 is \"1\" (keypad) or \"0\"");
  zev::tools::SettingsStore::Write(*setting, machine, *value);
  // Reports the value now in effect, which need not be the one just written: after a write to the
  // machine hive, an existing user value still wins and is shown with "user" as its origin.
  // Likewise, removing a user value can bring the machine's value back into view.
  const auto now = zev::tools::SettingsStore::Read(*setting);
  return Json{{"name", setting->name},
              {"value", now ? Json(now->text) : Json()},
              {"from", now ? Json(now->hive) : Json("default")}};
}

} // namespace

int main(int argc, char** argv) {
  zev::tools::KeepSecretsOutOfCoreDumps();
  CLI::App app{
      "zevsec: the chip card security module for HBCI home banking, from the command line.\n"
      "A card in a PC/SC reader (--reader) or a virtual card image (--card). PINs are typed without echo, "
      "or read from standard input with --pin-stdin; never given as arguments."};
  app.require_subcommand(1);
  app.fallthrough();

  zev::tools::SessionOptions options;
  bool json = false;
  auto* readerOption =
      app.add_option("--reader", options.reader,
                     "A PC/SC reader (see `zevsec readers`), used through the banking component");
  app.add_option("--card", options.cardImage,
                 "A virtual card image (zevsim new), used in the simulated terminal")
      ->excludes(readerOption);
  app.add_option("--contact", options.contact,
                 "Security media ID: the contact slot to select (default: the card's default contact)")
      ->check(kContactSlot);
  app.add_flag("--keypad", options.keypad, kKeypadHelp);
  app.add_flag("--pin-stdin", options.pinStdin,
               "Read the PIN from standard input, one line per PIN (for scripts)");
  app.add_flag("--json", json, "Machine-readable output (JSON; the README gives its fields)");
  app.add_option("--trace", options.trace,
                 "Append every card command and answer to FILE (the terminal's \"Trace\" parameter; PIN data "
                 "shown as asterisks)");

  auto* readers = app.add_subcommand("readers", "List the PC/SC readers: card present, PIN pad (class 2)");
  auto* info = app.add_subcommand("info", "Card kind, CID, security procedure version, customer system "
                                          "status, contact capacity, current contact, signature ID");
  auto* contacts = app.add_subcommand("contacts", "Every contact slot with bank code and user ID");

  auto* contact = app.add_subcommand("contact", "The current contact (--contact N chooses it)");
  contact->require_subcommand(1);
  auto* contactShow = contact->add_subcommand("show", "Show the fields of the contact");
  auto* contactXml = contact->add_subcommand("xml", "Print the contact as XML");
  std::vector<std::string> assignments;
  auto* contactSet = contact->add_subcommand(
      "set", "Change fields: FIELD=VALUE... (CountryCode, BankCode, UserID, CustomerID, BankUserID, "
             "CommunicationsService, CommunicationsAddress, CommunicationsAddressSuffix)");
  contactSet->add_option("FIELD=VALUE", assignments, "Field and new value")->required();
  auto* contactErase = contact->add_subcommand("erase", "Erase the contact from the card (asks first)");
  bool eraseConfirmed = false;
  contactErase->add_flag("--yes", eraseConfirmed, "Erase without asking");
  auto* contactNew = contact->add_subcommand(
      "new", "Prepare a new contact in the current slot (--contact N chooses it; its old "
             "fields are replaced), optionally with FIELD=VALUE...");
  contactNew->add_option("FIELD=VALUE", assignments, "Field and value of the new contact");

  auto* keys = app.add_subcommand(
      "keys", "State, number, version, certificate type and modulus length of the keys 129 134 145 150");
  bool withModulus = false;
  keys->add_flag("--modulus", withModulus, "Also show the public modulus in hex");

  std::string digest, signature, sessionKey, cryptogram, modulus, certificate, bankKey;
  constexpr const char* kBankKeyHelp =
      "ZKA: the bank's public modulus for this run (the card keeps bank keys for one session only)";
  auto* sign = app.add_subcommand(
      "sign", "Sign a SHA-1/RIPEMD-160 digest (40 hex digits) with the customer's key 129");
  sign->add_option("DIGEST", digest, "40 hex digits")->required()->check(Hex(40));
  auto* verify =
      app.add_subcommand("verify", "Verify a bank signature with the bank's key 145 (exit 1 when it is bad)");
  verify->add_option("DIGEST", digest, "40 hex digits")->required()->check(Hex(40));
  verify->add_option("SIGNATURE", signature, "Hex digits")->required()->check(Hex());
  verify->add_option("--bank-key", bankKey, kBankKeyHelp)->check(Hex());
  auto* encrypt =
      app.add_subcommand("encrypt", "Encrypt a session key (32 hex digits) for the bank with its key 150");
  encrypt->add_option("SESSIONKEY", sessionKey, "32 hex digits")->required()->check(Hex(32));
  encrypt->add_option("--bank-key", bankKey, kBankKeyHelp)->check(Hex());
  auto* decrypt =
      app.add_subcommand("decrypt", "Decrypt a session key with the customer's key 134 on the card");
  decrypt->add_option("CRYPTOGRAM", cryptogram, "Hex digits")->required()->check(Hex());

  long keyId = 0, keyNumber = 0, keyVersion = 0, certificateType = 0;
  auto* importKey =
      app.add_subcommand("import-key", "Import a bank public key (145 signature, 150 encipherment)");
  importKey->add_option("ID", keyId, "Key ID: 145 or 150")->required()->check(CLI::IsMember({145L, 150L}));
  importKey->add_option("--number", keyNumber, "Key number (0..999)")
      ->required()
      ->check(CLI::Range(0L, 999L));
  importKey->add_option("--version", keyVersion, "Key version (0..999)")
      ->required()
      ->check(CLI::Range(0L, 999L));
  importKey->add_option("MODULUS", modulus, "Public modulus in hex")->required()->check(Hex());
  auto* typeOption =
      importKey->add_option("--certificate-type", certificateType, "Certificate type (with CERT)")
          ->check(CLI::Range(0L, 999L));
  importKey->add_option("CERT", certificate, "Certificate in hex")->needs(typeOption)->check(Hex());

  auto* changePin = app.add_subcommand(
      "change-pin",
      "Change the PIN: the current PIN, then the new one twice (with --pin-stdin: three lines)");

  bool machine = false;
  auto* registerCommand = app.add_subcommand(
      "register",
      "Register the module, the banking component and the simulated terminal, found in ../lib beside zevsec");
  registerCommand->add_flag(
      "--machine", machine,
      "For all users (machine hive; needs root; as root the machine hive is always used)");
  auto* unregisterCommand = app.add_subcommand("unregister", "Remove the registrations written by register");
  unregisterCommand->add_flag("--machine", machine, "The machine hive (needs root)");

  auto* config = app.add_subcommand(
      "config", "The settings: CardReaderClass2, CardReader, TraceFile, GDIssuerWriteProtectionCode");
  config->require_subcommand(1);
  std::string settingName;
  std::optional<std::string> settingValue;
  auto* configGet = config->add_subcommand("get", "Show one setting or all, with the hive it comes from");
  configGet->add_option("NAME", settingName, "Setting name");
  auto* configSet = config->add_subcommand(
      "set", "Set a setting (an empty VALUE removes it); the GD issuer code is typed, not given");
  configSet->add_option("NAME", settingName, "Setting name")->required();
  configSet->add_option("VALUE", settingValue, "New value");
  configSet->add_flag("--machine", machine, "Write the machine hive (for all users; needs root)");

  auto* demo = app.add_subcommand(
      "demo", "A narrated session on a fresh virtual card of each kind, in a temporary registry");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A word that names no command is left over; CLI11 would only say that a command is missing.
    const std::vector<std::string> rest = app.remaining();
    if (!rest.empty() && app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
      std::cerr << "zevsec: unknown command '" << rest.front() << "'; commands: " << CommandNames(app)
                << "\nRun with --help for more information.\n";
      return kUsageError;
    }
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsageError;
  }

  const zev::tools::OutputWriter out(json, std::cout, std::cerr);
  try {
    zev::tools::ComApartment apartment;
    if (!demo->parsed())
      zev::tools::HiveHealth::Check();
    if (readers->parsed()) {
      out.Print(Readers());
      return 0;
    }
    if (registerCommand->parsed() || unregisterCommand->parsed()) {
      out.Print(Register(unregisterCommand->parsed(), machine));
      return 0;
    }
    if (configGet->parsed()) {
      out.Print(ConfigGet(settingName));
      return 0;
    }
    if (configSet->parsed()) {
      out.Print(ConfigSet(settingName, settingValue, machine, options.pinStdin));
      return 0;
    }
    if (demo->parsed())
      return zev::tools::Demo(out).Run();

    if (contactSet->parsed() || contactNew->parsed())
      for (const std::string& assignment : assignments)
        zev::tools::CardCommands::ParseAssignment(assignment);
    if (contactErase->parsed() && !eraseConfirmed && !zev::tools::CardCommands::HasTerminalForConfirmation())
      throw CLI::ValidationError("--yes", "contact erase asks on the terminal before it erases; without a "
                                          "terminal pass --yes");
    if (options.keypad) {
      const auto* class2 = zev::tools::SettingsStore::Find("CardReaderClass2");
      const auto value = zev::tools::SettingsStore::Read(*class2);
      if (!value || value->text != "1")
        throw zev::tools::HostError(E_NOTIMPL, "--keypad braucht die Einstellung CardReaderClass2 = 1.",
                                    "zevsec",
                                    "Run `zevsec config set CardReaderClass2 1` once; the module takes the "
                                    "PIN on the keypad only then.");
    }
    Json result;
    {
      zev::tools::SecuritySession session(options);
      zev::tools::CardCommands commands(session);
      if (info->parsed()) {
        result = commands.Info();
        if (const auto notes = zev::tools::ServerRegistration::Shadowing(); !notes.empty())
          result["shadowing"] = notes;
      } else if (contacts->parsed())
        result = commands.Contacts();
      else if (contactShow->parsed())
        result = commands.ContactShow();
      else if (contactXml->parsed())
        result = json ? Json{{"xml", commands.ContactXml()}} : Json(commands.ContactXml());
      else if (contactSet->parsed())
        result = commands.ContactSet(assignments);
      else if (contactErase->parsed())
        result = commands.ContactErase(eraseConfirmed);
      else if (contactNew->parsed())
        result = commands.ContactNew(assignments);
      else if (keys->parsed())
        result = commands.Keys(withModulus);
      else if (sign->parsed())
        result = commands.Sign(digest);
      else if (verify->parsed())
        result = commands.Verify(digest, signature, bankKey);
      else if (encrypt->parsed())
        result = commands.Encrypt(sessionKey, bankKey);
      else if (decrypt->parsed())
        result = commands.Decrypt(cryptogram);
      else if (importKey->parsed())
        result = commands.ImportKey(keyId, keyNumber, keyVersion, modulus, certificateType, certificate);
      else if (changePin->parsed())
        result = commands.ChangePin();
    }
    out.Print(result);
    return 0;
  } catch (const CLI::ValidationError& e) {
    std::cerr << "zevsec: " << e.what() << "\nRun with --help for more information.\n";
    return kUsageError;
  } catch (const zev::tools::HostError& e) {
    out.PrintError(e);
    return kFailed;
  } catch (const zev::tools::ReaderList::Failure& e) {
    out.PrintError(zev::tools::HostError(static_cast<HRESULT>(e.pcscCode), e.what(), "pcsc-lite", e.hint));
    return kFailed;
  } catch (const std::exception& e) {
    out.PrintError(zev::tools::HostError::Plain(e.what()));
    return kFailed;
  }
}
