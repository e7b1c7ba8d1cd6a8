// Interfaces of the sibling components: the card terminal with its optional interfaces and the
// banking component that hands terminals out.
#pragma once

#include <windows.h>

#include <oleauto.h>

typedef enum ZEVCardTerminalStates {
  zevCTClosed = 1,
  zevCTOpen = 2,
  zevCTICCReady = 4,
} ZEVCardTerminalStates;

// Reader outcomes of keypad entry reported by SecureVerify and ExecuteReaderCommand in place of a
// card status word.
inline constexpr LONG kZevPinEntryTimeout = 0x16400;
inline constexpr LONG kZevPinEntryCancelled = 0x16401;

struct IZEVCardTerminal : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR* psID) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR sName, BSTR* psValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR sName, BSTR sValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* pState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenCT() = 0;
  virtual HRESULT STDMETHODCALLTYPE CloseCT() = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestICC() = 0;
  virtual HRESULT STDMETHODCALLTYPE EjectICC() = 0;
  // psHexResponse is in/out: on entry null or a previous response (freed by the callee), on exit
  // the response data as hex without the status word; *pnSW receives the final status word.
  virtual HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) = 0;

protected:
  ~IZEVCardTerminal() = default;
};

// The optional interfaces of a terminal extend one another, so that their operations sit at the
// vtable slots (counted from 0) that modules and hosts of these components call: SecureVerify 15,
// HasPinPad 16, Prepare 17, ExecuteReaderCommand 18. A terminal that offers one of them answers
// QueryInterface for it with the same pointer it hands out for IZEVCardTerminal. The reserved
// slots keep the places of operations this implementation does not have; they answer E_NOTIMPL.

// Secure PIN entry on the reader's keypad. Each terminal documents in its header what n1, n2 and
// n3 mean to it; *pnSW is the card's status word or kZevPinEntryTimeout / kZevPinEntryCancelled.
struct IZEVCardTerminalPinPad : public IZEVCardTerminal {
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot12() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot13() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot14() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                                 LONG* pnSW) = 0;
  virtual HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) = 0;

protected:
  ~IZEVCardTerminalPinPad() = default;
};

struct IZEVCardTerminalPrepare : public IZEVCardTerminalPinPad {
  // S_FALSE: the user cancelled or no card arrived in time.
  virtual HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) = 0;

protected:
  ~IZEVCardTerminalPrepare() = default;
};

// A command for the reader itself (display text, PIN change on the keypad).
struct IZEVCardTerminalControl : public IZEVCardTerminalPrepare {
  virtual HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) = 0;

protected:
  ~IZEVCardTerminalControl() = default;
};

// GetCardTerminal sits at slot 16; the slots before it are reserved and answer E_NOTIMPL.
struct IZEVBanking : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot3() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot4() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot5() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot6() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot7() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot8() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot9() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot10() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot11() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot12() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot13() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot14() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE ReservedSlot15() { return E_NOTIMPL; }
  virtual HRESULT STDMETHODCALLTYPE GetCardTerminal(IZEVCardTerminal** ppTerminal) = 0;

protected:
  ~IZEVBanking() = default;
};

// {443f05d8-5986-4af3-b1ea-3ee518327d20}
inline constexpr IID IID_IZEVCardTerminal = {
    0x443f05d8, 0x5986, 0x4af3, {0xb1, 0xea, 0x3e, 0xe5, 0x18, 0x32, 0x7d, 0x20}};
// {8d3d7e22-7532-4b1e-a12d-3f67de8351ed}
inline constexpr IID IID_IZEVCardTerminalPinPad = {
    0x8d3d7e22, 0x7532, 0x4b1e, {0xa1, 0x2d, 0x3f, 0x67, 0xde, 0x83, 0x51, 0xed}};
// {5da80b55-9dd0-4cdc-8087-54afa9f8fabf}
inline constexpr IID IID_IZEVCardTerminalPrepare = {
    0x5da80b55, 0x9dd0, 0x4cdc, {0x80, 0x87, 0x54, 0xaf, 0xa9, 0xf8, 0xfa, 0xbf}};
// {cdeabf7a-799d-40dd-a7eb-24c71ce90388}
inline constexpr IID IID_IZEVCardTerminalControl = {
    0xcdeabf7a, 0x799d, 0x40dd, {0xa7, 0xeb, 0x24, 0xc7, 0x1c, 0xe9, 0x03, 0x88}};
// {2d15a0f4-418c-497a-814a-9f0b392e1462}
inline constexpr IID IID_IZEVBanking = {
    0x2d15a0f4, 0x418c, 0x497a, {0x81, 0x4a, 0x9f, 0x0b, 0x39, 0x2e, 0x14, 0x62}};
// {4be1b275-f4a4-420d-b5da-4248e37728d3}  ProgID "Sorvent.ZEVBanking.1"
inline constexpr CLSID CLSID_ZEVBanking = {
    0x4be1b275, 0xf4a4, 0x420d, {0xb5, 0xda, 0x42, 0x48, 0xe3, 0x77, 0x28, 0xd3}};
// {773b197a-cd8b-4b7c-89c8-de0cd9e1b6c5}  ProgID "Sorvent.ZEVSimTerminal.1"
inline constexpr CLSID CLSID_ZEVSimTerminal = {
    0x773b197a, 0xcd8b, 0x4b7c, {0x89, 0xc8, 0xde, 0x0c, 0xd9, 0xe1, 0xb6, 0xc5}};
