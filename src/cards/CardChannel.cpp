#include "cards/CardChannel.h"

#include <zev/ComPtr.h>
#include <zev/Hex.h>

#include "cards/CardData.h"
#include "errors/Bstr.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

// Straight into the BSTR, which is wiped when freed: commands may carry a PIN.
Bstr HexText(ByteSpan bytes, std::size_t lowerCaseFrom = 0, std::size_t lowerCaseTo = 0) {
  Bstr text = Bstr::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(2 * bytes.size())));
  if (!text.Get())
    throw svCOM::Exception(E_OUTOFMEMORY);
  OLECHAR* out = text.Get();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out = hex::Encode(bytes.subspan(i, 1), out, i >= lowerCaseFrom && i < lowerCaseTo);
  return text;
}

Bstr CommandText(const Command& command) {
  const crypto::SecureBytes apdu = command.Encode();
  // The short Lc is the fifth byte.
  const bool lowerLc = command.LowerCaseLc && !command.Data.empty() && !command.Extended();
  return lowerLc ? HexText(apdu, 4, 5) : HexText(apdu);
}

// The terminal's answer is untrusted: anything but whole bytes of hex digits (a unit such as
// U+0130, whose low byte is '0', as much as a letter) is a card error.
Answer ReadAnswer(BSTR text, LONG sw) {
  const OleStringView units(text ? text : OLESTR(""), text ? SysStringLen(text) : 0);
  Answer answer;
  answer.Data.reserve(units.size() / 2);
  if (sw < 0 || sw > 0xFFFF || !hex::Decode(units, std::back_inserter(answer.Data)))
    ThrowCardDataError();
  answer.StatusWord = static_cast<std::uint16_t>(sw);
  answer.Text.assign(units.begin(), units.end());
  return answer;
}

// One of the terminal's optional interfaces; a query sets no error information, so only its
// code travels.
template <typename T> ComPtr<T> QueryTerminal(IZEVCardTerminal& terminal, REFIID iid) {
  ComPtr<T> out;
  const HRESULT hr = ComPtr<IZEVCardTerminal>(&terminal).As(iid, out);
  if (FAILED(hr))
    throw svCOM::Exception(hr);
  return out;
}

} // namespace

Answer CardChannel::Exchange(const Command& command) {
  Bstr text = CommandText(command);
  Bstr response;
  LONG sw = 0;
  ThrowIfFailed(Terminal().ExecuteCommand(text.Get(), response.Put(), &sw));
  return ReadAnswer(response.Get(), sw);
}

Answer CardChannel::Transmit(const Command& command, const StatusWordTable& statusWords) {
  Answer answer = Exchange(command);
  statusWords.Check(answer.StatusWord);
  return answer;
}

crypto::Bytes CardChannel::ReadBinaryRange(std::size_t offset, std::size_t length, std::size_t piece,
                                           const StatusWordTable& statusWords) {
  if (piece == 0 || piece > kLeMaximum || (length > 0 && offset + length - 1 > kMaxBinaryOffset))
    ThrowCardDataError();
  crypto::Bytes bytes;
  bytes.reserve(length);
  for (std::size_t done = 0; done < length;) {
    const std::size_t size = std::min(piece, length - done);
    const Answer answer = Transmit(ReadBinary(offset + done, size), statusWords);
    if (answer.Data.size() != size)
      ThrowCardDataError();
    bytes.insert(bytes.end(), answer.Data.begin(), answer.Data.end());
    done += size;
  }
  return bytes;
}

LONG CardChannel::SecureVerify(const Command& verifyTemplate, LONG n1, LONG n2, LONG n3) {
  const ComPtr<IZEVCardTerminalPinPad> pinPad =
      QueryTerminal<IZEVCardTerminalPinPad>(Terminal(), IID_IZEVCardTerminalPinPad);
  const Bstr text = CommandText(verifyTemplate);
  LONG result = 0;
  ThrowIfFailed(pinPad->SecureVerify(text.Get(), n1, n2, n3, &result));
  return result;
}

LONG CardChannel::ExecuteReaderCommand(ByteSpan readerCommand) {
  const ComPtr<IZEVCardTerminalControl> control =
      QueryTerminal<IZEVCardTerminalControl>(Terminal(), IID_IZEVCardTerminalControl);
  const Bstr text = HexText(readerCommand);
  LONG result = 0;
  ThrowIfFailed(control->ExecuteReaderCommand(text.Get(), &result));
  return result;
}

LONG CardChannel::Exchange(std::string_view hexCommand, std::string& hexResponse) {
  Bstr command = Bstr::Attach(SysAllocStringLen(nullptr, static_cast<UINT>(hexCommand.size())));
  if (!command.Get())
    throw svCOM::Exception(E_OUTOFMEMORY);
  for (std::size_t i = 0; i < hexCommand.size(); ++i)
    command.Get()[i] = static_cast<unsigned char>(hexCommand[i]);
  Bstr response;
  LONG sw = 0;
  ThrowIfFailed(Terminal().ExecuteCommand(command.Get(), response.Put(), &sw));
  const OleStringView units(response.Get() ? response.Get() : OLESTR(""), SysStringLen(response.Get()));
  if (!IsHexText(units))
    ThrowCardDataError();
  hexResponse.assign(units.begin(), units.end());
  return sw;
}

std::string CardChannel::Transmit(std::string_view hexCommand) {
  std::string response;
  LONG sw = Exchange(hexCommand, response);
  if (sw != 0x9000 && (sw & ~0xFF) != 0x6100)
    ThrowStatusWordError(sw);
  return response;
}

void CardChannel::ThrowStatusWordError(LONG sw) {
  StatusWordTable::Iso().Throw(static_cast<std::uint16_t>(sw));
}

} // namespace zev::cards
