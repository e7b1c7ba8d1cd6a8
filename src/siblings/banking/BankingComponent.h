// The banking component: hands out card terminals on PC/SC readers. Each GetCardTerminal gives a
// new terminal whose reader is preset from the setting "CardReader" under
// "SOFTWARE\Sorvent\Kavio" (the user's hive first, then the machine's); without it the terminal
// chooses a reader itself (see PcscTerminal.h).
#pragma once

#include <memory>

#include <zev/ComObject.h>
#include <zev/ComPtr.h>
#include <zev/ServerLock.h>
#include <zev/zevterminal.h>

#include "base/OleString.h"
#include "terminals/pcsc/PcscApi.h"

namespace zev::banking {

// The server lock is the first base: it goes last, after every member.
class BankingComponent final : private ServerLockHolder,
                               public ComObject<BankingComponent, IZEVBanking, ISupportErrorInfo> {
public:
  static ComPtr<BankingComponent> Create(std::shared_ptr<PcscApi> api);

  // The value of the setting, "" when there is none.
  static OleString ConfiguredReader();

  static InterfaceTable<BankingComponent> Interfaces();

  HRESULT STDMETHODCALLTYPE GetCardTerminal(IZEVCardTerminal** ppTerminal) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

private:
  explicit BankingComponent(std::shared_ptr<PcscApi> api);
  ~BankingComponent() override;

  std::shared_ptr<PcscApi> api_;
};

} // namespace zev::banking
