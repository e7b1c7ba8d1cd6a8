/*
 * Plays a card terminal from a byte stream. A command call logs the command, takes a status word
 * through NextStatusWord and, for ExecuteCommand, a response chunk in the form the same kind byte
 * chose. The open, close, request and eject calls only move the state and use no input, so the
 * position in the stream depends on the command calls alone.
 */
#include "FuzzTerminal.h"

#include <iterator>

#include "FuzzAnswer.h"
#include "crypto/HexCodec.h"

namespace zev::fuzz {

namespace {

// Keeps the low byte of each unit, so U+0130 is logged as the digit 0. A null text gives an empty
// entry.
std::string Narrow(BSTR text) {
  std::string result;
  if (text)
    for (UINT i = 0; i < SysStringLen(text); ++i)
      result.push_back(static_cast<char>(text[i] & 0xFF));
  return result;
}

// Leaves a description in the thread's COM error object, so the caller meets a failure with a
// message. E_FAIL is returned even if that object cannot be made.
HRESULT FailWithErrorInfo() {
  ComPtr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(create.Put()))) {
    create->SetSource(const_cast<LPOLESTR>(u"FuzzTerminal"));
    create->SetDescription(const_cast<LPOLESTR>(u"Der Kartenleser antwortet nicht."));
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.As(IID_IErrorInfo, info)))
      SetErrorInfo(0, info.Get());
  }
  return E_FAIL;
}

} // namespace

// The input is held by reference and must outlive the terminal; other readers of the same input
// move its position too.
ComPtr<FuzzTerminal> FuzzTerminal::Create(FuzzInput& input, bool hasPinPad, ZEVCardTerminalStates state) {
  return ComPtr<FuzzTerminal>::Attach(new FuzzTerminal(input, hasPinPad, state));
}

HRESULT FuzzTerminal::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IZEVCardTerminal)
    *ppv = static_cast<IZEVCardTerminal*>(this);
  else if (riid == IID_IZEVCardTerminalPinPad)
    *ppv = static_cast<IZEVCardTerminalPinPad*>(this);
  else if (riid == IID_IZEVCardTerminalPrepare)
    *ppv = static_cast<IZEVCardTerminalPrepare*>(this);
  else if (riid == IID_IZEVCardTerminalControl)
    *ppv = static_cast<IZEVCardTerminalControl*>(this);
  else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FuzzTerminal::AddRef() {
  return ++refCount_;
}

ULONG FuzzTerminal::Release() {
  const ULONG left = --refCount_;
  if (left == 0)
    delete this;
  return left;
}

HRESULT FuzzTerminal::get_CardTerminalID(BSTR* psID) {
  if (!psID)
    return E_POINTER;
  *psID = SysAllocString(u"FuzzTerminal");
  return S_OK;
}

// The output is cleared although the call fails, so the caller is not left with an old pointer.
HRESULT FuzzTerminal::get_CardTerminalParameter(BSTR, BSTR* psValue) {
  if (psValue)
    *psValue = nullptr;
  return E_INVALIDARG;
}

HRESULT FuzzTerminal::put_CardTerminalParameter(BSTR, BSTR) {
  return E_INVALIDARG;
}

HRESULT FuzzTerminal::get_State(ZEVCardTerminalStates* pState) {
  if (!pState)
    return E_POINTER;
  *pState = state_;
  return S_OK;
}

HRESULT FuzzTerminal::OpenCT() {
  state_ = zevCTOpen;
  return S_OK;
}

HRESULT FuzzTerminal::CloseCT() {
  state_ = zevCTClosed;
  return S_OK;
}

// Reports a ready card from whatever state came before, even without OpenCT.
HRESULT FuzzTerminal::RequestICC() {
  state_ = zevCTICCReady;
  return S_OK;
}

HRESULT FuzzTerminal::EjectICC() {
  state_ = zevCTOpen;
  return S_OK;
}

// Splits one kind byte into form and status. 02 gives 6A82 with a hex response, 1C 05 gives 6105
// with raw text, and 30 gives 9000 with wide text. Bit 0x20 without 0x10 still means hex.
LONG FuzzTerminal::NextStatusWord(HRESULT* failure, ResponseForm* form) {
  *failure = S_OK;
  // Success with 6F00 and no byte taken; form keeps the caller's value.
  if (input_.Empty())
    return 0x6F00;
  const std::uint8_t byte = input_.Byte();
  // The form is null for calls that have no response, and the two form bits are then ignored.
  if (form)
    *form = (byte & kRawResponseText) == 0    ? ResponseForm::Hex
            : (byte & kWideResponseText) == 0 ? ResponseForm::Raw
                                              : ResponseForm::Wide;
  const std::uint8_t kind = byte & 0x0F;
  if (kind < std::size(kStatusWords))
    return kStatusWords[kind];
  switch (kind) {
  case kRawStatusWord:
    return input_.Word();
  case k61xx:
    return 0x6100 | input_.Byte();
  case k6Cxx:
    return 0x6C00 | input_.Byte();
  case kFailure:
    *failure = FailWithErrorInfo();
    return 0;
  // Only kind 14 gets here: 0 to 10 are in the table and the others have their own case.
  default:
    return 0x6A80;
  }
}

HRESULT FuzzTerminal::ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) {
  if (!psHexResponse || !pnSW)
    return E_POINTER;
  commands_.push_back(Narrow(sHexCommand));
  // The old string is freed before a new one is stored, so the caller must pass null or a valid
  // BSTR, not an uninitialised pointer.
  SysFreeString(*psHexResponse);
  *psHexResponse = nullptr;
  HRESULT failure;
  ResponseForm form = ResponseForm::Hex;
  // Noted before the status word is read, since that may take the last byte. A lone 00 still
  // answers 9000 with an empty string, while an input already at its end leaves the response null.
  const bool exhausted = input_.Empty();
  *pnSW = NextStatusWord(&failure, &form);
  if (FAILED(failure) || exhausted)
    return failure;
  const std::string_view bytes = input_.Chunk();
  if (form == ResponseForm::Raw) {
    std::u16string text;
    // Going through unsigned char keeps E4 at U+00E4; a signed char would be extended to U+FFE4.
    for (const char c : bytes)
      text.push_back(static_cast<unsigned char>(c));
    *psHexResponse = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  } else if (form == ResponseForm::Wide) {
    std::u16string text;
    // An odd last byte is dropped: 01 30 41 gives the single unit U+0130.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                           static_cast<unsigned char>(bytes[i + 1])));
    *psHexResponse = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  } else {
    const std::u16string hex =
        crypto::BytesToHexW(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    *psHexResponse = SysAllocStringLen(hex.data(), static_cast<UINT>(hex.size()));
  }
  return S_OK;
}

// Takes a status word but no chunk, just as the recorder writes it. The three numbers have no
// effect.
HRESULT FuzzTerminal::SecureVerify(BSTR sHexCommandTemplate, LONG, LONG, LONG, LONG* pnSW) {
  if (!pnSW)
    return E_POINTER;
  commands_.push_back(Narrow(sHexCommandTemplate));
  HRESULT failure;
  *pnSW = NextStatusWord(&failure, nullptr);
  return failure;
}

HRESULT FuzzTerminal::HasPinPad(VARIANT_BOOL* pf) {
  if (!pf)
    return E_POINTER;
  *pf = hasPinPad_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT FuzzTerminal::Prepare(LONG, LONG* pnResult) {
  if (pnResult)
    *pnResult = 0;
  return S_OK;
}

HRESULT FuzzTerminal::ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) {
  if (!pnSW)
    return E_POINTER;
  commands_.push_back(Narrow(sHexCommand));
  HRESULT failure;
  *pnSW = NextStatusWord(&failure, nullptr);
  return failure;
}

} // namespace zev::fuzz
