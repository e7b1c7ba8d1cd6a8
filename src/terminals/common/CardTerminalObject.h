// What the card terminals share as COM objects: the interface table (IZEVCardTerminal with its
// optional interfaces, which extend it, and ISupportErrorInfo), the parameter methods, and
// ExecuteCommand's handling of its arguments and answer around the terminal's own exchange.
//
// Derived names its error source `kSource` and provides, to this base (a friend):
//   OleString Parameter(OleStringView name) const;                 get_CardTerminalParameter
//   void SetParameter(OleStringView name, OleStringView value);    put_CardTerminalParameter
//   crypto::SecureBytes CardCommand(const crypto::SecureBytes&);   the card's answer, data + SW1 SW2
// each throwing TerminalFailure for what the caller sees.
#pragma once

#include <string>
#include <utility>

#include <oleauto.h>
#include <zev/ComObject.h>
#include <zev/zevterminal.h>

#include "base/OleString.h"
#include "base/SecureString.h"
#include "terminals/common/HexText.h"
#include "terminals/common/TerminalFailure.h"
#include "terminals/common/TransportExchange.h"

namespace zev::siblings {

template <typename Derived>
class CardTerminalObject : public ComObject<Derived, IZEVCardTerminalControl, ISupportErrorInfo> {
public:
  static InterfaceTable<Derived> Interfaces() {
    static const InterfaceEntry<Derived> kInterfaces[] = {
        Implements<IZEVCardTerminal, Derived>(IID_IZEVCardTerminal),
        Implements<IZEVCardTerminalPinPad, Derived>(IID_IZEVCardTerminalPinPad),
        Implements<IZEVCardTerminalPrepare, Derived>(IID_IZEVCardTerminalPrepare),
        Implements<IZEVCardTerminalControl, Derived>(IID_IZEVCardTerminalControl),
        Implements<ISupportErrorInfo, Derived>(IID_ISupportErrorInfo),
    };
    return kInterfaces;
  }

  HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR sName, BSTR* psValue) override {
    return Guarded(IID_IZEVCardTerminal, [&] {
      if (!psValue)
        return E_POINTER;
      *psValue = nullptr;
      *psValue = AllocBstr(Self().Parameter(View(sName)));
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR sName, BSTR sValue) override {
    return Guarded(IID_IZEVCardTerminal, [&] {
      Self().SetParameter(View(sName), View(sValue));
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) override {
    return Guarded(IID_IZEVCardTerminal, [&] {
      if (!psHexResponse || !pnSW)
        return E_POINTER;
      if (BSTR previous = std::exchange(*psHexResponse, nullptr))
        SysFreeString(previous);
      *pnSW = 0;
      crypto::SecureBytes command = ParseHex(sHexCommand, OLESTR("Das Kommando"));
      if (command.size() < 4)
        throw TerminalFailure{E_INVALIDARG, OLESTR("Das Kommando ist kürzer als vier Bytes.")};
      crypto::SecureBytes answer = Self().CardCommand(command);
      std::string data = Hex(answer, 0, answer.size() - 2);
      *psHexResponse = AllocBstr(OleString(data.begin(), data.end()));
      *pnSW = StatusWordOf(answer);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    bool ours = riid == IID_IZEVCardTerminal || riid == IID_IZEVCardTerminalPinPad ||
                riid == IID_IZEVCardTerminalPrepare || riid == IID_IZEVCardTerminalControl;
    return ours ? S_OK : S_FALSE;
  }

protected:
  CardTerminalObject() = default;
  ~CardTerminalObject() override = default;

  // The body of every COM method: clears the thread's error information, runs body (which returns
  // the HRESULT of success) and turns what it throws into an HRESULT with error information.
  template <typename Body> static HRESULT Guarded(REFIID iid, Body&& body) {
    return siblings::Guarded(iid, Derived::kSource, std::forward<Body>(body));
  }

private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

} // namespace zev::siblings
