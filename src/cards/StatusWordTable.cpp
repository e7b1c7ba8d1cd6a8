#include "cards/StatusWordTable.h"

#include <optional>
#include <string>

#include "errors/MessageText.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

// The exact 63C0 rule must precede the masked one, which matches 63C0 too and would report a wrong
// PIN with 0 tries left; 63C2 reaches the masked rule.
constexpr StatusWordRule kIsoRules[] = {
    {kStatusCompleted, 0xFFFF, StatusMeaning::Success},
    {0x6100, 0xFF00, StatusMeaning::Success},
    {0x63C0, 0xFFFF, StatusMeaning::Blocked, {0, msg::kCardLocked}},
    {0x63C0, 0xFFF0, StatusMeaning::WrongPin, {0, msg::kPinTriesLeft}},
    {0x6983, 0xFFFF, StatusMeaning::Blocked, {0, msg::kCardLocked}},
    {0x6985, 0xFFFF, StatusMeaning::NotPersonalised, {0, msg::kNotPersonalised}},
};

} // namespace

const StatusWordTable& StatusWordTable::Iso() {
  // The explicit null ends the chain; the constructor's default argument would re-enter Iso()
  // while this static is being initialised.
  static const StatusWordTable table(kIsoRules, nullptr);
  return table;
}

StatusWordTable::Found StatusWordTable::Find(std::uint16_t sw) const {
  for (const StatusWordRule& rule : rules_)
    if ((sw & rule.Mask) == rule.Value)
      return {rule.Meaning, rule.Error};
  if (fallback_)
    return fallback_->Find(sw);
  return {StatusMeaning::CardError, {}};
}

StatusMeaning StatusWordTable::MeaningOf(std::uint16_t sw) const {
  return Find(sw).Meaning;
}

void StatusWordTable::Throw(std::uint16_t sw) const {
  Find(sw).Error.Throw(sw);
}

void StatusWordError::Throw(std::uint16_t sw) const {
  const HRESULT code = Code ? Code : static_cast<HRESULT>(0x80040000u | sw);
  if (MessageId == msg::kPinTriesLeft) {
    const std::optional<std::string> text = msg::FormatWithNumber(msg::kPinTriesLeft, sw & 0x0F);
    const char* description = text ? text->c_str() : nullptr;
    if (SourcePath)
      throw svCOM::Error(code, description, SourcePath, Line);
    throw svCOM::Error(code, description);
  }
  if (SourcePath)
    throw svCOM::Error(code, MessageId, SourcePath, Line);
  throw svCOM::Error(code, MessageId);
}

} // namespace zev::cards
