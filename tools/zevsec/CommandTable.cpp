/*
 * Holds the static table that drives zevsec: the command line registers a row's path, help and
 * options, and the runner later calls the functions of the chosen row. The option functions bind
 * CLI11 options to fields of Arguments; check, onCard and run read those fields afterwards. A
 * validator on an option judges one word during parsing, while a row's check sees all arguments
 * together before a card session opens. The rows' lambdas capture nothing, so they convert to the
 * plain function pointers in Command.
 */
#include "CommandTable.h"

#include <unistd.h>

#include "CardImageKind.h"
#include "Demo.h"
#include "HostCommands.h"
#include "ServerRegistration.h"
#include "SettingsStore.h"
#include <zev/Hex.h>

namespace zev::tools {

namespace {

constexpr const char* kBankKeyHelp =
    "ZKA: the bank's public modulus for this run (the card keeps bank keys for one session only)";

// Hex digits of an even count (a whole number of bytes); digits > 0 asks for exactly that many.
CLI::Validator Hex(std::size_t digits = 0) {
  // The count is captured by value because the validator lives on inside the option after this
  // function returns.
  return CLI::Validator(
      [digits](std::string& text) -> std::string {
        // The tests run from general to specific, so the message fits the mistake: with Hex(40),
        // 39 digits are reported as a wrong count, and with Hex(), "ABC" is reported as half a
        // byte. An empty word is refused in both cases.
        if (text.empty() || !hex::AllDigits(text))
          return "expected hex digits, got '" + text + "'";
        if (digits && text.size() != digits)
          return "expected " + std::to_string(digits) + " hex digits, got " + std::to_string(text.size());
        if (text.size() % 2)
          return "expected whole bytes (an even number of hex digits), got " + std::to_string(text.size());
        return {};
      },
      digits ? std::to_string(digits) + " HEX DIGITS" : "HEX");
}

// Empty means "kind not known yet": the command uses a reader, or the image could not be
// identified. The checks below must let that case pass, since only the opened card can settle it.
std::string ImageKind(const Arguments& a) {
  return a.session.cardImage.empty() ? std::string() : CardImageKind(a.session.cardImage);
}

// The fields of contact set/new: known names, and what no card (or the image's kind) can store.
void CheckAssignments(const Arguments& a) {
  // Parsing comes first, so an unknown field name or a missing "=" is reported before a value is
  // judged.
  const auto parsed = CardCommands::ParseAssignments(a.assignments);
  // No card is open here, so the lookup of current values answers nullopt. A rule that depends on
  // the stored service is then skipped: on a GD image, CommunicationsAddressSuffix=70000 passes
  // alone, but is refused together with CommunicationsService=2.
  ContactRules(ImageKind(a)).Check(parsed, [](const std::string&) { return std::optional<std::string>(); });
}

// Refuses a bank key only when the image is known to be of a kind other than ZKA; an unknown kind
// passes. The key ID just selects the wording of the refusal.
void CheckBankKey(const Arguments& a, LONG keyId) {
  const std::string kind = ImageKind(a);
  if (!a.bankKey.empty() && !kind.empty() && kind != "ZKA")
    throw CLI::ValidationError("--bank-key", CardCommands::BankKeyRefusal(keyId));
}

// Shared by verify and encrypt. The option is not required, and an empty bankKey later stands for
// the key on the card.
void AddModulusOption(CLI::App& c, Arguments& a) {
  c.add_option("--bank-key", a.bankKey, kBankKeyHelp)->check(Hex());
}

// The columns follow the members of Command: path, help, options, check, onCard, run and, if
// given, checksHive. Exactly one of onCard and run must be set, because the runner tests run and
// otherwise calls onCard without a null check. Row order is also the order in the help, and a path
// has at most one space, between group and command.
constexpr Command kCommands[] = {
    {"readers", "List the PC/SC readers: card present, PIN pad (class 2)", nullptr, nullptr, nullptr,
     [](const Arguments&, const OutputWriter& out) {
       out.Print(HostCommands::Readers());
       return 0;
     }},
    {"info",
     "Card kind, CID, security procedure version, customer system status, contact capacity, current "
     "contact, signature ID",
     nullptr, nullptr,
     [](CardCommands& c, const Arguments&) {
       Json result = c.Info();
       // The notes are added only after Info has succeeded, and the member is left out when there
       // are none, so a reader of the JSON must treat it as optional.
       if (const auto notes = ServerRegistration::Shadowing(); !notes.empty())
         result["shadowing"] = notes;
       return result;
     },
     nullptr},
    {"contacts", "Every contact slot with bank code and user ID", nullptr, nullptr,
     [](CardCommands& c, const Arguments&) { return c.Contacts(); }, nullptr},
    {"contact show", "Show the fields of the contact", nullptr, nullptr,
     [](CardCommands& c, const Arguments&) { return c.ContactShow(); }, nullptr},
    {"contact xml", "Print the contact as XML", nullptr, nullptr,
     [](CardCommands& c, const Arguments& a) {
       // With --json the document is wrapped in an object to keep the one-object rule of the
       // output; otherwise it is a bare JSON string for the writer.
       return a.json ? Json{{"xml", c.ContactXml()}} : Json(c.ContactXml());
     },
     nullptr},
    {"contact set",
     "Change fields: FIELD=VALUE... (CountryCode, BankCode, UserID, CustomerID, BankUserID, "
     "CommunicationsService, CommunicationsAddress, CommunicationsAddressSuffix); every value is checked "
     "before the first is written",
     [](CLI::App& c, Arguments& a) {
       c.add_option("FIELD=VALUE", a.assignments, "Field and new value")->required();
     },
     CheckAssignments, [](CardCommands& c, const Arguments& a) { return c.ContactSet(a.assignments); },
     nullptr},
    {"contact erase", "Erase the contact from the card (asks first)",
     [](CLI::App& c, Arguments& a) { c.add_flag("--yes", a.eraseConfirmed, "Erase without asking"); },
     [](const Arguments& a) {
       // Tested here so that a script without a terminal fails before a PIN is asked, not at the
       // confirmation.
       if (!a.eraseConfirmed && !CardCommands::HasTerminalForConfirmation())
         throw CLI::ValidationError("--yes", "contact erase asks on the terminal before it erases; without a "
                                             "terminal pass --yes");
     },
     [](CardCommands& c, const Arguments& a) { return c.ContactErase(a.eraseConfirmed); }, nullptr},
    {"contact new",
     "Prepare a new contact in the current slot (--contact N chooses it; its old fields are replaced), "
     "optionally with FIELD=VALUE...",
     [](CLI::App& c, Arguments& a) {
       // Unlike contact set, no assignment is required; with an empty list CheckAssignments has
       // nothing to refuse.
       c.add_option("FIELD=VALUE", a.assignments, "Field and value of the new contact");
     },
     CheckAssignments, [](CardCommands& c, const Arguments& a) { return c.ContactNew(a.assignments); },
     nullptr},
    {"keys", "State, number, version, certificate type and modulus length of the keys 129 134 145 150",
     [](CLI::App& c, Arguments& a) {
       c.add_flag("--modulus", a.withModulus, "Also show the public modulus in hex");
     },
     nullptr, [](CardCommands& c, const Arguments& a) { return c.Keys(a.withModulus); }, nullptr},
    {"sign", "Sign a SHA-1/RIPEMD-160 digest (40 hex digits) with the customer's key 129",
     [](CLI::App& c, Arguments& a) {
       // Forty hex digits are 20 bytes, the length of both a SHA-1 and a RIPEMD-160 digest, so the
       // length cannot tell which of the two was used.
       c.add_option("DIGEST", a.digest, "40 hex digits")->required()->check(Hex(40));
     },
     nullptr, [](CardCommands& c, const Arguments& a) { return c.Sign(a.digest); }, nullptr},
    {"verify", "Verify a bank signature with the bank's key 145 (exit 1 when it is bad)",
     [](CLI::App& c, Arguments& a) {
       c.add_option("DIGEST", a.digest, "40 hex digits")->required()->check(Hex(40));
       // No fixed length is asked for here, just whole bytes; the digest above must be exactly 20
       // bytes.
       c.add_option("SIGNATURE", a.signature, "Hex digits")->required()->check(Hex());
       AddModulusOption(c, a);
     },
     [](const Arguments& a) { CheckBankKey(a, kKeyBankSignature); },
     [](CardCommands& c, const Arguments& a) { return c.Verify(a.digest, a.signature, a.bankKey); }, nullptr},
    {"encrypt", "Encrypt a session key (32 hex digits) for the bank with its key 150",
     [](CLI::App& c, Arguments& a) {
       // Exactly 16 bytes; a shorter key is refused during parsing and is not padded.
       c.add_option("SESSIONKEY", a.sessionKey, "32 hex digits")->required()->check(Hex(32));
       AddModulusOption(c, a);
     },
     [](const Arguments& a) { CheckBankKey(a, kKeyBankEncipher); },
     [](CardCommands& c, const Arguments& a) { return c.Encrypt(a.sessionKey, a.bankKey); }, nullptr},
    {"decrypt",
     "Decrypt a session key with the customer's key 134 on the card (exit 1 when the block holds none)",
     [](CLI::App& c, Arguments& a) {
       c.add_option("CRYPTOGRAM", a.cryptogram, "Hex digits")->required()->check(Hex());
     },
     nullptr, [](CardCommands& c, const Arguments& a) { return c.Decrypt(a.cryptogram); }, nullptr},
    {"import-key", "Import a bank public key (145 signature, 150 encipherment)",
     [](CLI::App& c, Arguments& a) {
       // The set is built from long values to match the type of keyId. The customer's keys 129 and
       // 134 are therefore refused during parsing.
       c.add_option("ID", a.keyId, "Key ID: 145 or 150")
           ->required()
           ->check(
               CLI::IsMember({static_cast<long>(kKeyBankSignature), static_cast<long>(kKeyBankEncipher)}));
       c.add_option("--number", a.keyNumber, "Key number (0..999)")->required()->check(CLI::Range(0L, 999L));
       c.add_option("--version", a.keyVersion, "Key version (0..999)")
           ->required()
           ->check(CLI::Range(0L, 999L));
       c.add_option("MODULUS", a.modulus, "Public modulus in hex")->required()->check(Hex());
       auto* type = c.add_option("--certificate-type", a.certificateType, "Certificate type (with CERT)")
                        ->check(CLI::Range(0L, 999L));
       // The dependency runs one way: CERT without --certificate-type is refused, while both may
       // be left out together.
       c.add_option("CERT", a.certificate, "Certificate in hex")->needs(type)->check(Hex());
     },
     nullptr,
     [](CardCommands& c, const Arguments& a) {
       return c.ImportKey(a.keyId, a.keyNumber, a.keyVersion, a.modulus, a.certificateType, a.certificate);
     },
     nullptr},
    {"change-pin", "Change the PIN: the current PIN, then the new one twice (with --pin-stdin: three lines)",
     nullptr,
     [](const Arguments& a) {
       // Thrown from the check, so it comes before the session and the PIN prompts. As a HostError
       // it exits with 1, not with the usage code 2. With a reader the kind is empty here and this
       // test does not apply.
       if (ImageKind(a) == "Orlanet")
         throw HostError(E_NOTIMPL, "An Orlanet card keeps its PIN: it cannot be changed.", "zevsec",
                         "Nothing was asked and nothing changed; the card's PIN stays valid.");
     },
     [](CardCommands& c, const Arguments&) { return c.ChangePin(); }, nullptr},
    {"register",
     "Register the module, the banking component and the simulated terminal, found in ../lib beside zevsec",
     [](CLI::App& c, Arguments& a) {
       c.add_flag("--machine", a.machine,
                  "For all users (machine hive; needs root; as root the machine hive is always used)");
     },
     nullptr, nullptr,
     [](const Arguments& a, const OutputWriter& out) {
       // Register and unregister share one function; its first argument is true for removal.
       out.Print(HostCommands::Register(false, a.machine, out));
       return 0;
     }},
    {"unregister", "Remove the registrations written by register",
     [](CLI::App& c, Arguments& a) { c.add_flag("--machine", a.machine, "The machine hive (needs root)"); },
     nullptr, nullptr,
     [](const Arguments& a, const OutputWriter& out) {
       out.Print(HostCommands::Register(true, a.machine, out));
       return 0;
     }},
    {"config get", "Show one setting or all, with the hive it comes from",
     [](CLI::App& c, Arguments& a) { c.add_option("NAME", a.settingName, "Setting name"); }, nullptr, nullptr,
     [](const Arguments& a, const OutputWriter& out) {
       out.Print(HostCommands::ConfigGet(a.settingName, !out.IsJson()));
       return 0;
     }},
    {"config set", "Set a setting (an empty VALUE removes it); the GD issuer code is typed, not given",
     [](CLI::App& c, Arguments& a) {
       c.add_option("NAME", a.settingName, "Setting name")->required();
       // VALUE is not marked required, so the name alone gets through the parser and ConfigSet
       // deals with the rest.
       c.add_option("VALUE", a.settingValue, "New value");
       c.add_flag("--machine", a.machine, "Write the machine hive (for all users; needs root)");
     },
     nullptr, nullptr,
     [](const Arguments& a, const OutputWriter& out) {
       // ConfigSet also receives the --pin-stdin flag, since this command can take typed input
       // although it opens no card session.
       out.Print(HostCommands::ConfigSet(a.settingName, a.settingValue, a.machine, a.session.pinStdin));
       return 0;
     }},
    {"demo", "A narrated session on a fresh virtual card of each kind, in a temporary registry", nullptr,
     nullptr, nullptr, [](const Arguments&, const OutputWriter& out) { return Demo(out).Run(); }, false},
};

// A name here must equal the part before the space in the rows' paths; otherwise the group is
// listed without help.
constexpr CommandGroup kGroups[] = {
    {"contact", "The current contact (--contact N chooses it)"},
    {"config", "The settings: CardReaderClass2, CardReader, TraceFile, GDIssuerWriteProtectionCode"},
};

} // namespace

// The span refers to a static array, so pointers to its rows, such as the one CommandLine keeps,
// stay valid for the whole run.
std::span<const Command> Commands() {
  return kCommands;
}

std::span<const CommandGroup> CommandGroups() {
  return kGroups;
}

} // namespace zev::tools
