// What a card kind can store in a contact field, checked on the host before anything is written:
// the characters (Latin-1 on GD and Orlanet cards, Windows-1252 on ZKA cards, never a control
// character), the field's length and the kind's own rules. A refusal is a usage error naming the
// field and the rule.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zev::tools {

using Assignment = std::pair<std::string, std::string>; // field, new value (UTF-8)

class ContactRules {
public:
  // kind: "GD", "Orlanet", "ZKA", or empty when the card's kind is not known yet (then only what
  // no kind stores is refused: control characters and text that is not UTF-8).
  explicit ContactRules(std::string kind) : kind_(std::move(kind)) {}

  // Every assignment, with current(field) giving what the card holds for a field the command
  // leaves as it is (nullopt: not known, and the rules that depend on it wait for the card).
  // Throws CLI::ValidationError for the first value the card cannot take.
  using Current = std::function<std::optional<std::string>(const std::string& field)>;
  void Check(const std::vector<Assignment>& assignments, const Current& current) const;

private:
  void CheckCharacters(const Assignment& assignment) const;
  void CheckLength(const Assignment& assignment, const std::optional<std::string>& service) const;
  std::optional<std::size_t> Width(const std::string& field) const;

  std::string kind_;
};

} // namespace zev::tools
