/*
 * Gathers rows from the reader list, the component registration or the settings store and returns
 * them as JSON for an OutputWriter to show. A bad setting name or value leaves as
 * CLI::ValidationError, a failed registration as PartialFailure. Register prints by itself in one
 * case only: in text mode, before it throws about failed components. ConfigSet reads the store
 * again after writing, so the origin it reports comes from the store and not from the input.
 */
#include "HostCommands.h"

#include <unistd.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "PinReader.h"
#include "ReaderList.h"
#include "ServerRegistration.h"
#include "SettingsStore.h"

namespace zev::tools {

namespace {

// An unset setting gives null for value and where, and "default" as its origin; OutputWriter's
// text form prints null as "-".
Json SettingRow(const SettingsStore::Setting& setting) {
  const auto value = SettingsStore::Read(setting);
  // A secret shows only whether it is set and where, or why it is not used.
  const auto secretState = [&] { return value->note.empty() ? std::string("(set, hidden)") : value->note; };
  // For a secret, value->text is left out of the row, so both output forms get only the state.
  const Json shown = value ? (setting.secret ? Json(secretState()) : Json(value->text)) : Json();
  return {{"name", setting.name},
          {"value", shown},
          {"from", value ? Json(value->hive) : Json("default")},
          {"where", value && !value->where.empty() ? Json(value->where) : Json()},
          {"hives", setting.hives == SettingsStore::Hives::MachineOnly ? "machine" : "user, machine"},
          {"default", setting.defaultValue},
          {"meaning", setting.meaning}};
}

} // namespace

Json HostCommands::Readers() {
  Json rows = Json::array();
  for (const auto& reader : ReaderList::List())
    rows.push_back({{"reader", reader.name}, {"card", reader.cardPresent}, {"pinPad", reader.pinPad}});
  return Json{{"readers", rows}};
}

// The machine flag only demands root here. The hive named in the answer follows the effective
// user, so root gets "machine" without the flag too.
Json HostCommands::Register(bool unregister, bool machine, const OutputWriter& out) {
  const bool root = geteuid() == 0;
  if (machine && !root)
    throw HostError(E_ACCESSDENIED, "Registering for all users needs root.", "zevsec",
                    "Run `sudo zevsec register --machine`, or register for yourself without --machine.");
  Json rows = Json::array();
  bool ok = true;
  std::string hiveCause;
  // The loop goes on after a failure, so the table shows the result of each library. hiveCause
  // keeps the last non-empty hive text, which becomes the error's hint.
  for (const auto& outcome : ServerRegistration::Run(ServerRegistration::Libraries(), unregister)) {
    const bool done = SUCCEEDED(outcome.result);
    ok = ok && done;
    if (!outcome.hive.empty())
      hiveCause = outcome.hive;
    rows.push_back(
        {{"library", outcome.library},
         {"path", outcome.path.empty() ? Json() : Json(outcome.path)},
         {"result", done ? (unregister ? "unregistered" : "registered")
                         : OutputWriter::HexCode(outcome.result) + " " + SystemText(outcome.result)}});
  }
  Json result{{"hive", root ? "machine" : "user"}, {"libraries", rows}};
  if (!unregister)
    if (const auto notes = ServerRegistration::Shadowing(); !notes.empty())
      result["shadowing"] = notes;
  if (ok)
    return result;
  // In text mode the table goes out first, since PrintError shows only the error there. In JSON
  // mode printing now would give two documents, so the result travels inside PartialFailure and is
  // merged with the error.
  if (!out.IsJson())
    out.Print(result);
  throw PartialFailure(HostError(E_FAIL,
                                 unregister ? "Removing the registration failed for some components."
                                            : "Registration failed for some components.",
                                 "zevsec", hiveCause),
                       result);
}

Json HostCommands::ConfigGet(const std::string& name, bool forText) {
  Json rows = Json::array();
  for (const auto& setting : SettingsStore::Settings())
    if (name.empty() || name == setting.name)
      rows.push_back(SettingRow(setting));
  if (rows.empty())
    throw CLI::ValidationError("NAME", "unknown setting '" + name + "'");
  if (!forText)
    return Json{{"settings", rows}};
  // A single object prints as label and value lines, which leaves room for the long columns; an
  // array would become a table.
  if (!name.empty())
    return rows.front();
  Json narrow = Json::array();
  for (const Json& row : rows)
    narrow.push_back({{"name", row["name"]}, {"value", row["value"]}, {"from", row["from"]}});
  return Json{{"settings", narrow},
              {"note", "`zevsec config get NAME` shows where a setting is kept and what it means"}};
}

Json HostCommands::ConfigSet(const std::string& name, const std::optional<std::string>& value, bool machine,
                             bool pinStdin) {
  const auto* setting = SettingsStore::Find(name);
  if (!setting)
    throw CLI::ValidationError("NAME", "unknown setting '" + name + "'");
  if (setting->secret) {
    // Arguments can show up in the process list and the shell's history, so a secret given there
    // is refused before anything is read or written.
    if (value)
      throw CLI::ValidationError(
          "VALUE", std::string(setting->name) +
                       " is a secret: it is typed (or read with --pin-stdin), never given as an argument");
    const crypto::SecureString code = PinReader(pinStdin).Read("Code (16 hex digits, empty removes it): ");
    // An empty code skips the format check because it stands for removal.
    if (!code.empty() && !SettingsStore::IsIssuerCode(code))
      throw CLI::ValidationError("VALUE", "the code is 16 hex digits");
    SettingsStore::Write(*setting, machine, code);
    const auto now = SettingsStore::Read(*setting);
    return Json{{"name", setting->name},
                {"value", code.empty() ? "removed" : "(set, hidden)"},
                {"where", now ? Json(now->where) : Json()}};
  }
  // No value and an empty value differ: nullopt is refused, while "" goes on to Write as a
  // removal.
  if (!value)
    throw CLI::ValidationError("VALUE", "missing value (an empty value removes the setting)");
  if (name == "CardReaderClass2" && !value->empty() && *value != "0" && *value != "1")
    throw CLI::ValidationError("VALUE", "CardReaderClass2 is \"1\" (keypad) or \"0\"");
  SettingsStore::Write(*setting, machine, *value);
  // If Read still finds a value after a removal, that value and its hive are shown; if it finds
  // none, the origin is "default".
  const auto now = SettingsStore::Read(*setting);
  return Json{{"name", setting->name},
              {"value", now ? Json(now->text) : Json()},
              {"from", now ? Json(now->hive) : Json("default")}};
}

} // namespace zev::tools
