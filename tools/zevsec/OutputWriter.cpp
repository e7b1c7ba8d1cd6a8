/*
 * Renders results and failures either as one JSON document or as text. Print picks the layout from
 * the kind of value: PrintObject calls itself for nested objects and hands arrays to PrintTable,
 * and both turn values into text through Scalar, which escapes strings. In text mode failures go
 * to err_; in JSON mode they go to out_, so a script finds its document on the same stream whether
 * the command worked or not.
 */
#include "OutputWriter.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "client/HResultCause.h"

namespace zev::tools {

namespace {

std::string Scalar(const Json& value) {
  if (value.is_string())
    return OutputWriter::Escaped(value.get<std::string>());
  if (value.is_null())
    return "-";
  if (value.is_boolean())
    return value.get<bool>() ? "yes" : "no";
  // Numbers end here, and so does an array or object inside a table cell, which appears as compact
  // JSON on one line.
  return value.dump();
}

// Display width of UTF-8 text: continuation bytes take no column.
std::size_t Width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Text wider than the column stays whole; the comparison also keeps the unsigned subtraction from
// wrapping round.
std::string Padded(const std::string& text, std::size_t width) {
  return text + std::string(width > Width(text) ? width - Width(text) : 0, ' ');
}

} // namespace

std::string OutputWriter::Label(const std::string& key) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool upper = std::isupper(static_cast<unsigned char>(key[i])) != 0;
    const bool afterLower = i > 0 && std::islower(static_cast<unsigned char>(key[i - 1]));
    // A word starts only where a capital follows a small letter. In "userID" that is the I; the D
    // follows a capital, so "ID" stays together.
    if (upper && afterLower && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
    word += key[i];
  }
  if (!word.empty())
    words.push_back(word);
  std::string label;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    // A word without small letters keeps its form, so "ID" is not lowered. Other words are lowered
    // and only the first gets a capital: "pinPad" becomes "Pin pad".
    const bool acronym =
        std::all_of(w.begin(), w.end(), [](char c) { return !std::islower(static_cast<unsigned char>(c)); });
    if (!acronym) {
      for (char& c : w)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (i == 0)
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    }
    label += (i ? " " : "") + w;
  }
  return label;
}

std::string OutputWriter::HexCode(HRESULT hr) {
  char text[16];
  // %X needs an unsigned value. The result has ten characters, such as 0x80004005 for E_FAIL, and
  // fits the buffer with its end mark.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void OutputWriter::Print(const Json& result) const {
  if (json_) {
    out_ << result.dump(2) << "\n";
    return;
  }
  if (result.is_object())
    PrintObject(result, 0);
  else if (result.is_array())
    PrintTable(result, 0);
  else
    out_ << Scalar(result) << "\n";
}

void OutputWriter::PrintObject(const Json& object, int indent) const {
  std::size_t width = 0;
  for (const auto& [key, value] : object.items())
    if (!value.is_structured())
      width = std::max(width, Width(Label(key)));
  const std::string margin(static_cast<std::size_t>(indent), ' ');
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      out_ << margin << Label(key) << "\n";
      PrintObject(value, indent + 2);
    } else if (value.is_array()) {
      out_ << margin << Label(key) << "\n";
      PrintTable(value, indent + 2);
    } else {
      out_ << margin << Padded(Label(key), width) << "  " << Scalar(value) << "\n";
    }
  }
}

void OutputWriter::PrintTable(const Json& rows, int indent) const {
  const std::string margin(static_cast<std::size_t>(indent), ' ');
  if (rows.empty()) {
    out_ << margin << "(none)\n";
    return;
  }
  // The first row decides the layout for the whole array: plain values go one to a line, objects
  // become a table.
  if (!rows.front().is_object()) {
    for (const auto& row : rows)
      out_ << margin << Scalar(row) << "\n";
    return;
  }
  std::vector<std::string> keys;
  // Columns and their order come from the first row alone. A key missing in a later row shows as
  // "-", and a key found only in a later row gets no column.
  for (const auto& [key, value] : rows.front().items())
    keys.push_back(key);
  std::vector<std::size_t> widths;
  for (const auto& key : keys) {
    std::size_t w = Width(Label(key));
    // Widths are measured on the same escaped text that is printed later; measuring the raw value
    // would break the alignment once a character is escaped.
    for (const auto& row : rows)
      w = std::max(w, Width(Scalar(row.value(key, Json()))));
    widths.push_back(w);
  }
  auto line = [&](auto cell) {
    std::string text = margin;
    // The last column is not padded, so lines do not end in a run of blanks.
    for (std::size_t i = 0; i < keys.size(); ++i)
      text += i + 1 < keys.size() ? Padded(cell(i), widths[i]) + "  " : cell(i);
    out_ << text << "\n";
  };
  line([&](std::size_t i) { return Label(keys[i]); });
  for (const auto& row : rows)
    line([&](std::size_t i) { return Scalar(row.value(keys[i], Json())); });
}

std::string OutputWriter::Escaped(const std::string& text, bool keepLineBreaks) {
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls arrive as C2 80..C2 9F in UTF-8.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((byte < 0x20 && !(keepLineBreaks && byte == '\n')) || byte == 0x7F || c1) {
      // A C1 control takes two bytes, so ++i skips the second one: C2 9B becomes \x9B. Other
      // characters that begin with C2, such as C2 A9, pass unchanged, and a tab becomes \x09.
      const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : byte;
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", code);
      shown += escape;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

void OutputWriter::PrintError(const HostError& error) const {
  const std::string description = DescriptionFor(error, context_);
  const std::string hint = HintFor(error, context_);
  if (json_) {
    // The cast finds a PartialFailure only if the error was caught by reference; a copy made as
    // HostError would have lost the finished work.
    const auto* partial = dynamic_cast<const PartialFailure*>(&error);
    Json document = partial ? partial->Done() : Json::object();
    document["error"] = {{"hresult", HexCode(error.Code())},
                         {"description", description},
                         {"source", error.Source()},
                         {"hint", hint}};
    // The field appears only when the code yields a count of tries, so a script must expect it to
    // be absent.
    if (const auto tries = client::PinTriesLeft(error.Code()))
      document["error"]["pinTriesLeft"] = *tries;
    out_ << document.dump(2) << "\n";
    return;
  }
  // The description may keep its line breaks, while the source below is held to one line.
  err_ << "zevsec: " << Escaped(description, true) << "\n";
  err_ << "  HRESULT " << HexCode(error.Code());
  if (!error.Source().empty())
    err_ << " from " << Escaped(error.Source());
  err_ << "\n";
  if (!hint.empty())
    err_ << "  Hint: " << hint << "\n";
}

// The JSON error carries "outcome" where PrintError has "hresult", which lets a script tell a
// declined action from a failed call.
void OutputWriter::PrintDeclined(const Declined& declined) const {
  if (json_) {
    out_ << Json{{"error",
                  {{"outcome", declined.Outcome()},
                   {"description", declined.what()},
                   {"hint", declined.Hint()}}}}
                .dump(2)
         << "\n";
    return;
  }
  err_ << "zevsec: " << Escaped(declined.what()) << "\n";
  if (!declined.Hint().empty())
    err_ << "  Hint: " << declined.Hint() << "\n";
}

void OutputWriter::PrintUsageError(const std::string& message) const {
  constexpr const char* kHelp = "Run `zevsec --help` (or `zevsec COMMAND --help`) for more information.";
  if (json_) {
    // The "usage" flag marks a mistake in the command line, as this error has neither an HRESULT
    // nor an outcome.
    out_ << Json{{"error", {{"usage", true}, {"description", message}, {"hint", kHelp}}}}.dump(2) << "\n";
    return;
  }
  err_ << "zevsec: usage error: " << Escaped(message) << "\n" << kHelp << "\n";
}

} // namespace zev::tools
