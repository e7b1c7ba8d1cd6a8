/*
 * Turns a command's JSON result or a HostError into what the user reads. Print writes the value as
 * JSON, or picks a text layout by its type: PrintObject for fields, PrintTable for lists, Scalar
 * for a single value. PrintObject goes down into nested values with two more columns of margin,
 * while a table flattens what is nested in its cells to compact JSON. Column widths come from a
 * first pass over the data, before the first row is written.
 */
#include "OutputWriter.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

namespace zev::tools {

namespace {

std::string Scalar(const Json& value) {
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_null())
    return "-";
  if (value.is_boolean())
    return value.get<bool>() ? "yes" : "no";
  return value.dump();
}

// Display width of UTF-8 text: continuation bytes take no column.
std::size_t Width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fills by display width, as a byte count would misalign umlauts: "Größe" has 7 bytes but 5
// columns, so width 8 adds 3 spaces. Text wider than width gets none; without that test the
// unsigned subtraction would wrap.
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
    // A capital starts a new word only right after a lower-case letter: "userID" splits into
    // "user" and "ID", while "PINStatus" stays one word and ends as "Pinstatus".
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

std::optional<int> OutputWriter::PinTriesLeft(HRESULT hr) {
  // Status words 63C0..63CF of VERIFY carry the tries left in their low nibble.
  const auto code = static_cast<std::uint32_t>(hr);
  // Clearing the low nibble compares all sixteen codes at once: 0x800463C2 matches and gives 2.
  if ((code & 0xFFFFFFF0u) == 0x800463C0u)
    return static_cast<int>(code & 0x0Fu);
  if (code == 0x80046983u) // authentication method blocked
    return 0;
  return std::nullopt;
}

std::string OutputWriter::HexCode(HRESULT hr) {
  char text[16];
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
  // Nested values get a heading line of their own, so only scalar fields set the width.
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
  if (!rows.front().is_object()) {
    for (const auto& row : rows)
      out_ << margin << Scalar(row) << "\n";
    return;
  }
  std::vector<std::string> keys;
  // The first row decides the columns and their order: a key that only a later row has is not
  // shown, and one a row lacks prints as "-" through the null default. Each row must be an object,
  // as value() throws on other types.
  for (const auto& [key, value] : rows.front().items())
    keys.push_back(key);
  std::vector<std::size_t> widths;
  for (const auto& key : keys) {
    std::size_t w = Width(Label(key));
    for (const auto& row : rows)
      w = std::max(w, Width(Scalar(row.value(key, Json()))));
    widths.push_back(w);
  }
  auto line = [&](auto cell) {
    std::string text = margin;
    // The last column stays unpadded, so no line is filled up with trailing spaces.
    for (std::size_t i = 0; i < keys.size(); ++i)
      text += i + 1 < keys.size() ? Padded(cell(i), widths[i]) + "  " : cell(i);
    out_ << text << "\n";
  };
  line([&](std::size_t i) { return Label(keys[i]); });
  for (const auto& row : rows)
    line([&](std::size_t i) { return Scalar(row.value(keys[i], Json())); });
}

void OutputWriter::PrintError(const HostError& error) const {
  if (json_) {
    Json document;
    document["error"] = {{"hresult", HexCode(error.Code())},
                         {"description", error.Description()},
                         {"source", error.Source()},
                         {"hint", error.Hint()}};
    // Zero tries is still a value, so a blocked PIN gets the field too; other codes leave it out.
    if (const auto tries = PinTriesLeft(error.Code()))
      document["error"]["pinTriesLeft"] = *tries;
    out_ << document.dump(2) << "\n";
    return;
  }
  err_ << "zevsec: " << error.Description() << "\n";
  err_ << "  HRESULT " << HexCode(error.Code());
  if (!error.Source().empty())
    err_ << " from " << error.Source();
  err_ << "\n";
  if (!error.Hint().empty())
    err_ << "  Hint: " << error.Hint() << "\n";
}

} // namespace zev::tools
