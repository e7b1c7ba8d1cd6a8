// What a command prints: one JSON document with --json, otherwise aligned "label  value" lines for
// the fields of an object and a table for each list of objects.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "HostError.h"

namespace zev::tools {

using Json = nlohmann::ordered_json;

class OutputWriter {
public:
  OutputWriter(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

  bool IsJson() const { return json_; }
  void Print(const Json& result) const;
  // Text: the description, the HRESULT in hex, the source and the hint on stderr. JSON: an
  // "error" object on stdout.
  void PrintError(const HostError& error) const;

  // "cardKind" -> "Card kind", "userID" -> "User ID".
  static std::string Label(const std::string& key);
  static std::string HexCode(HRESULT hr);
  // The PIN tries the card reports left in a refused VERIFY's HRESULT.
  static std::optional<int> PinTriesLeft(HRESULT hr);

private:
  void PrintObject(const Json& object, int indent) const;
  void PrintTable(const Json& rows, int indent) const;

  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

} // namespace zev::tools
