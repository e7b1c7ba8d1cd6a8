#include "cards/CardChannel.h"

#include "cards/CardData.h"
#include "errors/Bstr.h"
#include "errors/MessageText.h"
#include "errors/Messages.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

constexpr LONG kSuccess = 0x9000;

// Straight into the BSTR, which is wiped when freed: commands may carry a PIN.
Bstr HexToBstr(std::string_view hex) {
  Bstr text = Bstr::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(hex.size())));
  if (!text.Get())
    throw svCOM::Exception(E_OUTOFMEMORY);
  for (std::size_t i = 0; i < hex.size(); ++i)
    text.Get()[i] = static_cast<unsigned char>(hex[i]);
  return text;
}

// The terminal's answer is untrusted: anything but hex digits (a unit such as U+0130, whose low
// byte is '0', as much as a letter the codec would read as 0) is a card error.
std::string BstrToHex(BSTR text) {
  const OleStringView units(text ? text : OLESTR(""), text ? SysStringLen(text) : 0);
  if (!IsHexText(units))
    ThrowCardDataError();
  return std::string(units.begin(), units.end());
}

} // namespace

LONG CardChannel::Exchange(std::string_view hexCommand, std::string& hexResponse) {
  Bstr command = HexToBstr(hexCommand);
  Bstr response;
  LONG sw = 0;
  ThrowIfFailed(Terminal().ExecuteCommand(command.Get(), response.Put(), &sw));
  hexResponse = BstrToHex(response.Get());
  return sw;
}

std::string CardChannel::Transmit(std::string_view hexCommand) {
  std::string response;
  LONG sw = Exchange(hexCommand, response);
  if (sw != kSuccess && (sw & ~0xFF) != 0x6100)
    ThrowStatusWordError(sw);
  return response;
}

void CardChannel::ThrowStatusWordError(LONG sw) {
  HRESULT hr = static_cast<HRESULT>(0x80040000u | static_cast<std::uint32_t>(sw));
  if (sw >= 0x63C1 && sw <= 0x63CF)
    throw svCOM::Error(hr, msg::FormatWithNumber(msg::kPinTriesLeft, sw & 0x0F).c_str());
  if (sw == 0x63C0 || sw == 0x6983)
    throw svCOM::Error(hr, msg::kCardLocked);
  if (sw == 0x6985)
    throw svCOM::Error(hr, msg::kNotPersonalised);
  throw svCOM::Error(hr, msg::kCardError);
}

} // namespace zev::cards
