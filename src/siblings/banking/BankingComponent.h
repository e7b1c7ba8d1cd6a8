// The banking component: hands out card terminals on PC/SC readers. Each GetCardTerminal gives a
// new terminal whose reader is preset from the setting "CardReader" under
// "SOFTWARE\Sorvent\Kavio" (the user's hive first, then the machine's); without it the terminal
// chooses a reader itself (see PcscTerminal.h).
#pragma once

#include <atomic>
#include <memory>

#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

#include "errors/OleString.h"
#include "siblings/banking/PcscApi.h"

namespace zev::banking {

class BankingComponent final : public IZEVBanking, public ISupportErrorInfo {
public:
  static ComPtr<BankingComponent> Create(std::shared_ptr<PcscApi> api);

  // The value of the setting, "" when there is none.
  static OleString ConfiguredReader();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetCardTerminal(IZEVCardTerminal** ppTerminal) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

private:
  explicit BankingComponent(std::shared_ptr<PcscApi> api);
  ~BankingComponent();

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<PcscApi> api_;
};

} // namespace zev::banking
