// What a command prints: one JSON document with --json, otherwise aligned "label  value" lines for
// the fields of an object and a table for each list of objects.
#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "Hints.h"
#include "HostError.h"

namespace zev::tools {

using Json = nlohmann::ordered_json;

// A failure after part of the work: what was done goes into the one JSON document beside the error.
class PartialFailure : public HostError {
public:
  PartialFailure(HostError error, Json done) : HostError(std::move(error)), done_(std::move(done)) {}
  const Json& Done() const { return done_; }

private:
  Json done_;
};

// An outcome that is no error of the module: a bad signature, a declined confirmation, a cancelled
// keypad entry, a block that holds no session key. One line of its own (no HRESULT), exit 1.
class Declined : public std::runtime_error {
public:
  Declined(std::string outcome, const std::string& message, std::string hint)
      : std::runtime_error(message), outcome_(std::move(outcome)), hint_(std::move(hint)) {}
  const std::string& Outcome() const { return outcome_; }
  const std::string& Hint() const { return hint_; }

private:
  std::string outcome_; // a short name for JSON: "bad signature", "not erased", ...
  std::string hint_;
};

class OutputWriter {
public:
  OutputWriter(bool json, std::ostream& out, std::ostream& err, HintContext context = {})
      : json_(json), out_(out), err_(err), context_(std::move(context)) {}

  bool IsJson() const { return json_; }
  void Print(const Json& result) const;
  // Text: the description, the HRESULT in hex, the source and the hint on stderr. JSON: an
  // "error" object on stdout.
  void PrintError(const HostError& error) const;
  // Text: the outcome's line and its hint on stderr. JSON: an "error" object with the outcome.
  void PrintDeclined(const Declined& declined) const;
  // Text: "zevsec: usage error: ..." and where help is, on stderr. JSON: an "error" object.
  void PrintUsageError(const std::string& message) const;

  // Control characters of a card's text (or of any text shown) as \xNN, so that no text reaches
  // the terminal as a command to it; keepLineBreaks for the module's own descriptions.
  static std::string Escaped(const std::string& text, bool keepLineBreaks = false);

  // "cardKind" -> "Card kind", "userID" -> "User ID".
  static std::string Label(const std::string& key);
  static std::string HexCode(HRESULT hr);

private:
  void PrintObject(const Json& object, int indent) const;
  void PrintTable(const Json& rows, int indent) const;

  bool json_;
  std::ostream& out_;
  std::ostream& err_;
  HintContext context_;
};

} // namespace zev::tools
