#include "siblings/banking/BankingServer.h"

#include <windows.h>
#include <zev/zevterminal.h>

#include "siblings/banking/BankingComponent.h"

namespace zev::banking {

namespace {

HRESULT CreateBanking(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer)
    return CLASS_E_NOAGGREGATION;
  try {
    ComPtr<BankingComponent> banking = BankingComponent::Create(PcscApi::System());
    return banking->QueryInterface(riid, ppv);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

} // namespace

server::SiblingServer& BankingServer() {
  static server::SiblingServer server(
      {CLSID_ZEVBanking, OLESTR("Sorvent.ZEVBanking.1"), nullptr, OLESTR("Apartment")}, OLESTR("ZEVBanking"),
      &CreateBanking, reinterpret_cast<const void*>(&CreateBanking));
  return server;
}

} // namespace zev::banking
