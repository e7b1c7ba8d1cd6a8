/*
 * Decides whether contact values fit a card kind before they are written. Check first tests the
 * characters of every assignment, then, if the kind is known, the lengths, with the communications
 * service deciding how the address suffix is judged. Values are decoded from UTF-8 and counted in
 * code points, because an accepted character takes one byte in the card's character set. The first
 * broken rule throws a CLI11 validation error and ends the check.
 */
#include "ContactRules.h"

#include <algorithm>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <zev/zevsecurity.h>

namespace zev::tools {

namespace {

struct FieldWidth {
  const char* field;
  std::size_t width;
};

// The fields of the GD and Orlanet contact record.
constexpr FieldWidth kRecordWidths[] = {
    {kParameterCountryCode, 3}, {kParameterBankCode, 30},   {kParameterUserId, 30},
    {kParameterCustomerId, 30}, {kParameterBankUserId, 30}, {kParameterCommunicationsAddress, 28},
};
// Every length of a ZKA NOTEPAD record is one byte.
constexpr std::size_t kZkaTextBytes = 255;
// Compared with the low four bits of the service number, not with the whole number.
constexpr unsigned long kTcpIp = 2;
constexpr unsigned long kLargestPort = 0xFFFF;

// The characters of Windows-1252 at 0x80..0x9F, where Latin-1 has control characters.
constexpr char32_t kWindows1252Extras[] = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x017D, 0x2018,
                                           0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC,
                                           0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};

// UTF-8 to code points; nullopt for text that is not UTF-8.
std::optional<std::u32string> CodePoints(const std::string& text) {
  std::u32string points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The value 9 marks a byte that cannot start a character: a continuation byte, or C0 and C1,
    // which occur only in overlong forms.
    const std::size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 9;
    // Stops before the inner loop could read past the end when the last character is cut short.
    // For plain ASCII the bound is one larger, so the final byte passes.
    if (extra == 9 || lead > 0xF4 || i + extra >= text.size() + (extra ? 0 : 1))
      return std::nullopt;
    char32_t point = extra ? lead & (0x3F >> extra) : lead;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point for each length. It refuses overlong forms such as E0 80 80, which
    // would decode to 0 but needs at least 0x800.
    const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return std::nullopt;
    points.push_back(point);
    i += extra + 1;
  }
  return points;
}

bool IsControl(char32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

std::string CodePointName(char32_t point) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(point));
  return text;
}

// Reads digits up to the first other character; text without leading digits gives 0. It stops once
// the value exceeds 65535, so a long number cannot overflow: "9999999999" ends at 99999, which is
// still too large for a port.
unsigned long LeadingNumber(const std::string& text) {
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > kLargestPort)
      break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value;
}

// The message promises that nothing was written, so Check must run before the first write. Being
// noreturn, it lets callers use a value right after refusing its absence.
[[noreturn]] void Refuse(const std::string& field, const std::string& rule) {
  throw CLI::ValidationError(field + ": " + rule + "; nothing was written");
}

} // namespace

void ContactRules::Check(const std::vector<Assignment>& assignments, const Current& current) const {
  for (const Assignment& assignment : assignments)
    CheckCharacters(assignment);
  if (kind_.empty())
    return;
  // Searches from the back, so when a field is given twice the last value counts. Both values
  // still go through the character and length checks.
  const auto given = [&](const char* field) -> std::optional<std::string> {
    const auto found = std::find_if(assignments.rbegin(), assignments.rend(),
                                    [&](const Assignment& a) { return a.first == field; });
    return found == assignments.rend() ? std::nullopt : std::optional(found->second);
  };
  // A service in the same command takes precedence over the stored one, because it will be in
  // force once the command is done.
  const auto service = given(kParameterCommunicationsService) ? given(kParameterCommunicationsService)
                                                              : current(kParameterCommunicationsService);
  for (const Assignment& assignment : assignments)
    CheckLength(assignment, service);
  // A TCP/IP port is checked whichever of the two fields the command changes.
  if (kind_ != "ZKA" && !given(kParameterCommunicationsAddressSuffix) &&
      given(kParameterCommunicationsService))
    if (const auto suffix = current(kParameterCommunicationsAddressSuffix))
      CheckLength({kParameterCommunicationsAddressSuffix, *suffix}, service);
}

void ContactRules::CheckCharacters(const Assignment& assignment) const {
  const auto& [field, value] = assignment;
  const auto points = CodePoints(value);
  if (!points)
    Refuse(field, "the value is not UTF-8 text");
  for (const char32_t point : *points) {
    // Runs before the rules for each kind and covers U+0080..U+009F, so a GD card in fact accepts
    // U+00A0..U+00FF above ASCII. The euro sign U+20AC passes here, is refused for GD and Orlanet,
    // and is accepted for ZKA.
    if (IsControl(point))
      Refuse(field, "control character " + CodePointName(point) + " is not allowed");
    if ((kind_ == "GD" || kind_ == "Orlanet") && point > 0xFF)
      Refuse(field, "character " + CodePointName(point) + " cannot be stored: a " + kind_ +
                        " card stores Latin-1 characters only (U+0020..U+00FF)");
    if (kind_ == "ZKA" && point > 0xFF &&
        std::find(std::begin(kWindows1252Extras), std::end(kWindows1252Extras), point) ==
            std::end(kWindows1252Extras))
      Refuse(field, "character " + CodePointName(point) +
                        " cannot be stored: a ZKA card stores Windows-1252 characters only");
  }
}

// A nullopt means that no limit is checked, as for the service of an Orlanet card. The ZKA test
// comes first because its limit applies to every field.
std::optional<std::size_t> ContactRules::Width(const std::string& field) const {
  if (kind_ == "ZKA")
    return kZkaTextBytes;
  if (kind_ == "GD" && field == kParameterCommunicationsService)
    return 1;
  for (const FieldWidth& width : kRecordWidths)
    if (field == width.field)
      return width.width;
  return std::nullopt;
}

void ContactRules::CheckLength(const Assignment& assignment,
                               const std::optional<std::string>& service) const {
  const auto& [field, value] = assignment;
  // Counts characters, not bytes: "Müller" is 7 bytes in UTF-8 but counts as 6. Check has already
  // refused invalid UTF-8, so the empty fallback is not reached from there.
  const std::size_t characters = CodePoints(value).value_or(std::u32string()).size();
  if (kind_ != "ZKA" && field == kParameterCommunicationsAddressSuffix) {
    if (!service) // the suffix's form follows the service the card holds
      return;
    // Only the low four bits select the service: "18" is 0x12, which gives 2 and so counts as
    // TCP/IP.
    if ((LeadingNumber(*service) & 0x0F) != kTcpIp) {
      if (characters > 2)
        Refuse(field, "at most 2 characters on a " + kind_ + " card unless the service is TCP/IP (2), got " +
                          std::to_string(characters));
      return;
    }
    // For TCP/IP the numeric limit replaces the limit of two characters: "3000" passes and "70000"
    // is refused.
    if (LeadingNumber(value) > kLargestPort)
      Refuse(field, "a TCP/IP port is at most 65535, got '" + value + "'");
    return;
  }
  const auto width = Width(field);
  if (width && characters > *width)
    Refuse(field, "at most " + std::to_string(*width) + " characters on a " + kind_ + " card, got " +
                      std::to_string(characters));
}

} // namespace zev::tools
