/*
 * Passes card commands on to an inner terminal and appends the answers to one growing string, in
 * the order the calls come in. A forwarded command leaves a status entry, and a successful
 * ExecuteCommand adds its response bytes as a chunk. The pin pad and control interfaces are
 * offered unconditionally; the inner terminal is asked for its own only when a call needs it.
 */
#include "RecordingTerminal.h"

#include "crypto/HexCodec.h"
#include "support/FuzzAnswer.h"

namespace zev::fuzz {

ComPtr<RecordingTerminal> RecordingTerminal::Create(IZEVCardTerminal& inner) {
  return ComPtr<RecordingTerminal>::Attach(new RecordingTerminal(inner));
}

HRESULT RecordingTerminal::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  // IUnknown goes through the IZEVCardTerminal base, because four interface bases give four
  // possible IUnknown pointers and COM compares objects by a single one.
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

ULONG RecordingTerminal::Release() {
  const ULONG left = --refCount_;
  if (left == 0)
    delete this;
  return left;
}

// A failure is the single byte kFailure. Otherwise 0x9000 becomes the byte 00, and a word outside
// kStatusWords, such as 0x6A88, becomes 0B 6A 88.
void RecordingTerminal::RecordStatus(HRESULT hr, LONG sw) {
  if (FAILED(hr))
    recorded_.push_back(static_cast<char>(kFailure));
  else
    recorded_ += EncodeStatusWord(sw);
}

HRESULT RecordingTerminal::ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) {
  const HRESULT hr = inner_->ExecuteCommand(sHexCommand, psHexResponse, pnSW);
  RecordStatus(hr, pnSW ? *pnSW : 0);
  // A failure gets no chunk: the fuzz terminal returns before reading one and would take its bytes
  // for the next answer.
  if (SUCCEEDED(hr)) {
    const BSTR response = psHexResponse ? *psHexResponse : nullptr;
    const UINT digits = response ? SysStringLen(response) : 0;
    // Two hex digits make one byte, so the response 6F10 has 4 digits and is stored as the chunk
    // 02 6F 10.
    const crypto::Bytes bytes =
        crypto::HexToBytes(std::u16string_view(response ? response : u"", digits), digits / 2);
    recorded_ += EncodeChunk(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return hr;
}

HRESULT RecordingTerminal::SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3, LONG* pnSW) {
  ComPtr<IZEVCardTerminalPinPad> pinPad;
  HRESULT hr = inner_.As(IID_IZEVCardTerminalPinPad, pinPad);
  if (SUCCEEDED(hr))
    hr = pinPad->SecureVerify(sHexCommandTemplate, n1, n2, n3, pnSW);
  // An inner terminal that lacks the interface is recorded like a failed call.
  RecordStatus(hr, pnSW ? *pnSW : 0);
  return hr;
}

HRESULT RecordingTerminal::HasPinPad(VARIANT_BOOL* pf) {
  ComPtr<IZEVCardTerminalPinPad> pinPad;
  const HRESULT hr = inner_.As(IID_IZEVCardTerminalPinPad, pinPad);
  return FAILED(hr) ? hr : pinPad->HasPinPad(pf);
}

// Answered here and left out of the record, because the fuzz terminal's Prepare takes nothing from
// its input either.
HRESULT RecordingTerminal::Prepare(LONG nFlags, LONG* pnResult) {
  if (pnResult)
    *pnResult = 0;
  return S_OK;
}

HRESULT RecordingTerminal::ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) {
  ComPtr<IZEVCardTerminalControl> control;
  HRESULT hr = inner_.As(IID_IZEVCardTerminalControl, control);
  if (SUCCEEDED(hr))
    hr = control->ExecuteReaderCommand(sHexCommand, pnSW);
  RecordStatus(hr, pnSW ? *pnSW : 0);
  return hr;
}

} // namespace zev::fuzz
