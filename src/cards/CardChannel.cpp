/*
 * Sends card commands to the terminal as hex text and turns the replies back into bytes and a
 * status word. Exchange does one round trip, Transmit adds the status check, and ReadBinaryRange
 * repeats Transmit until the range is complete. Keypad entry and reader commands go through
 * optional interfaces, queried anew for each call, and return the terminal's raw result.
 */
#include "cards/CardChannel.h"

#include <zev/ComPtr.h>
#include <zev/Hex.h>

#include "base/Bstr.h"
#include "cards/CardData.h"
#include "errors/svCOM.h"

namespace zev::cards {

namespace {

// Straight into the BSTR, which is wiped when freed: commands may carry a PIN.
Bstr HexText(ByteSpan bytes, std::size_t lowerCaseFrom = 0, std::size_t lowerCaseTo = 0) {
  // An empty span still gives a non-null BSTR, so null here means out of memory.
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
  // The range 4 to 5 covers that byte alone: 00 A4 04 0C 0A becomes 00A4040C0a.
  return lowerLc ? HexText(apdu, 4, 5) : HexText(apdu);
}

// The terminal's answer is untrusted: anything but whole bytes of hex digits (a unit such as
// U+0130, whose low byte is '0', as much as a letter) is a card error.
Answer ReadAnswer(BSTR text, LONG sw) {
  const OleStringView units(text ? text : OLESTR(""), text ? SysStringLen(text) : 0);
  Answer answer;
  answer.Data.reserve(units.size() / 2);
  // The range check must precede the cast below, which would turn 0x16400 into 0x6400.
  if (sw < 0 || sw > 0xFFFF || !hex::Decode(units, std::back_inserter(answer.Data)))
    ThrowCardDataError();
  answer.StatusWord = static_cast<std::uint16_t>(sw);
  // Decode has accepted only ASCII digits, so narrowing each unit to char loses nothing.
  answer.Text.assign(units.begin(), units.end());
  return answer;
}

void ThrowIfFailedAt(HRESULT hr, const CallSite& site) {
  if (site.SourcePath)
    ThrowIfFailed(hr, site.SourcePath, site.Line);
  ThrowIfFailed(hr);
}

// One of the terminal's optional interfaces.
template <typename T> ComPtr<T> QueryTerminal(IZEVCardTerminal& terminal, REFIID iid, const CallSite& site) {
  ComPtr<T> out;
  // The temporary ComPtr takes its own reference and drops it, leaving the caller's untouched.
  const HRESULT hr = ComPtr<IZEVCardTerminal>(&terminal).As(iid, out);
  if (FAILED(hr) && !site.SourcePath)
    throw svCOM::Exception(hr);
  ThrowIfFailedAt(hr, site);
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
  // A zero piece would never advance the loop; the length test keeps 0 + 0 - 1 from wrapping.
  if (piece == 0 || piece > kLeMaximum || (length > 0 && offset + length - 1 > kMaxBinaryOffset))
    ThrowCardDataError();
  crypto::Bytes bytes;
  bytes.reserve(length);
  // Length 250 in pieces of 100 reads 100, 100 and 50 bytes; length 0 sends nothing.
  for (std::size_t done = 0; done < length;) {
    const std::size_t size = std::min(piece, length - done);
    const Answer answer = Transmit(ReadBinary(offset + done, size), statusWords);
    // A short piece would shift the bytes after it, so it is refused.
    if (answer.Data.size() != size)
      ThrowCardDataError();
    bytes.insert(bytes.end(), answer.Data.begin(), answer.Data.end());
    done += size;
  }
  return bytes;
}

void CardChannel::RequireInterface(REFIID iid, CallSite site) {
  // The pointer is dropped at once, so IUnknown suffices as its type; only the query's outcome
  // counts.
  QueryTerminal<IUnknown>(Terminal(), iid, site);
}

LONG CardChannel::SecureVerify(const Command& verifyTemplate, LONG n1, LONG n2, LONG n3, CallSite site) {
  const auto pinPad = QueryTerminal<IZEVCardTerminalPinPad>(Terminal(), IID_IZEVCardTerminalPinPad, {});
  const Bstr text = CommandText(verifyTemplate);
  LONG result = 0;
  ThrowIfFailedAt(pinPad->SecureVerify(text.Get(), n1, n2, n3, &result), site);
  // Stays a LONG because kZevPinEntryCancelled, 0x16401, does not fit a 16-bit status word.
  return result;
}

LONG CardChannel::ExecuteReaderCommand(ByteSpan readerCommand, CallSite site) {
  // The empty site covers only the query; a failed command is reported at the caller's site.
  const auto control = QueryTerminal<IZEVCardTerminalControl>(Terminal(), IID_IZEVCardTerminalControl, {});
  const Bstr text = HexText(readerCommand);
  LONG result = 0;
  ThrowIfFailedAt(control->ExecuteReaderCommand(text.Get(), &result), site);
  return result;
}

} // namespace zev::cards
