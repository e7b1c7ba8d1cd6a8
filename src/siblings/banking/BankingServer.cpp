#include "siblings/banking/BankingServer.h"

#include <zev/zevterminal.h>

#include "siblings/banking/BankingComponent.h"

namespace zev::banking {

namespace {

HRESULT CreateBanking(REFIID riid, void** ppv) {
  ComPtr<BankingComponent> banking = BankingComponent::Create(PcscApi::System());
  return banking->QueryInterface(riid, ppv);
}

}  // namespace

siblings::InprocServer& BankingServer() {
  static siblings::InprocServer server(CLSID_ZEVBanking, u"Sorvent.ZEVBanking.1", u"ZEVBanking", &CreateBanking,
                                       reinterpret_cast<const void*>(&CreateBanking));
  return server;
}

}  // namespace zev::banking
