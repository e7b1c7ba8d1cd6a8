/*
 * Takes the card in the terminal for a moment, lets the card layer recognise it and returns
 * reader, kind and number. ProbeCard owns the terminal, RequestedCard holds the card for the
 * length of the call, and ProbeChannel passes the same terminal to the card layer.
 */
#include "CardProbe.h"

#include <typeinfo>

#include <zev/zevsecurity.h>
#include <zev/zevterminal.h>

#include "ComCreate.h"
#include "cards/CardKind.h"
#include "client/ComApartment.h"
#include "client/HostBstr.h"
#include "errors/svCOM.h"

namespace zev::hosts::aqbanking {

namespace {

using client::HostBstr;

// The card layer's view of the terminal the probe holds.
class ProbeChannel final : public cards::CardChannel {
public:
  explicit ProbeChannel(IZEVCardTerminal& terminal) : terminal_(terminal) {}
  IZEVCardTerminal& Terminal() override { return terminal_; }

private:
  IZEVCardTerminal& terminal_;
};

// Compares the dynamic type of the detected card with a throwaway instance of each listed kind;
// the empty string means that none matched.
const char* KindOf(const cards::Chipcard& card, cards::CardChannel& channel) {
  // The kinds' constructors send nothing to the card.
  for (const cards::CardKind& kind : cards::CardKinds())
    if (typeid(*kind.Create(channel)) == typeid(card))
      return kind.Name;
  return "";
}

std::string ReaderInUse(IZEVCardTerminal& terminal) {
  HostBstr name;
  Check(terminal.get_CardTerminalParameter(HostBstr(u"CardReader").Get(), name.Put()), "CardReader");
  return name.ToUtf8();
}

// Gives the card back to other programs however the probe ends.
class RequestedCard {
public:
  // If RequestICC fails, the constructor throws and the destructor does not run, so no eject
  // follows a request that gave no card.
  explicit RequestedCard(IZEVCardTerminal& terminal) : terminal_(terminal) {
    ZEVCardTerminalStates state = zevCTClosed;
    Check(terminal.get_State(&state), "State");
    if (state == zevCTClosed)
      Check(terminal.OpenCT(), "OpenCT");
    Check(terminal.RequestICC(), "RequestICC");
  }
  RequestedCard(const RequestedCard&) = delete;
  RequestedCard& operator=(const RequestedCard&) = delete;
  // The result is dropped because a destructor must not throw, least of all while an exception is
  // already unwinding.
  ~RequestedCard() { terminal_.EjectICC(); }

private:
  IZEVCardTerminal& terminal_;
};

} // namespace

ProbedCard ProbeCard(const std::string& reader) {
  // Declared first so that it is destroyed last, after the COM pointers below have been released.
  client::ComApartment apartment;
  ComPtr<IZEVCardTerminal> terminal;
  {
    auto banking = CreateByProgId<IZEVBanking>(kProgIdBanking, IID_IZEVBanking, "Sorvent.ZEVBanking.1");
    Check(banking->GetCardTerminal(terminal.Put()), "GetCardTerminal");
  }
  if (!reader.empty())
    Check(
        terminal->put_CardTerminalParameter(HostBstr(u"CardReader").Get(), HostBstr::FromUtf8(reader).Get()),
        "CardReader");
  RequestedCard requested(*terminal.Get());
  ProbeChannel channel(*terminal.Get());
  try {
    auto card = cards::DetectCard(channel);
    // No recognised card still yields the reader's name, which the caller needs for its message.
    if (!card)
      return ProbedCard{ReaderInUse(*terminal.Get()), "", ""};
    card->Open();
    return ProbedCard{ReaderInUse(*terminal.Get()), KindOf(*card, channel),
                      client::Utf8(card->CID().Get(), card->CID().Length())};
  } catch (const svCOM::Exception& error) {
    // The terminal's error information, or the card layer's description, as the module gives it.
    throw ModuleError::FromCall(error.Report(CLSID_ZEVSecurityICC), "SELECT");
  }
}

} // namespace zev::hosts::aqbanking
