#include "siblings/banking/BankingComponent.h"

#include <windows.h>

#include "base/OleString.h"
#include "siblings/banking/BankingServer.h"
#include "terminals/common/TerminalFailure.h"
#include "terminals/pcsc/PcscTerminal.h"

namespace zev::banking {

namespace {

constexpr const OLECHAR* kSource = OLESTR("Sorvent.ZEVBanking.1");
constexpr const OLECHAR* kSettingsKey = OLESTR("SOFTWARE\\Sorvent\\Kavio");
constexpr const OLECHAR* kReaderValue = OLESTR("CardReader");

OleString ReadText(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  OLECHAR buffer[512] = {};
  DWORD type = 0;
  // One OLECHAR is held back, so 1022 of the 1024 bytes are offered and the zeroed buffer stays
  // terminated. A longer value makes the query fail and counts as no setting.
  DWORD size = sizeof(buffer) - sizeof(OLECHAR);
  LSTATUS status =
      RegQueryValueExW(key, kReaderValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return {};
  OleString text(buffer, size / sizeof(OLECHAR));
  // The size of a REG_SZ value usually includes its terminator: "ABC" arrives as 8 bytes, so as 4
  // characters, and is trimmed to 3.
  while (!text.empty() && text.back() == u'\0')
    text.pop_back();
  return text;
}

} // namespace

BankingComponent::BankingComponent(std::shared_ptr<PcscApi> api)
    : ServerLockHolder(&BankingServer().Lock()), api_(std::move(api)) {}

BankingComponent::~BankingComponent() = default;

ComPtr<BankingComponent> BankingComponent::Create(std::shared_ptr<PcscApi> api) {
  return ComPtr<BankingComponent>::Attach(new BankingComponent(std::move(api)));
}

OleString BankingComponent::ConfiguredReader() {
  OleString user = ReadText(HKEY_CURRENT_USER);
  // An empty user value counts as unset and does not hide the machine's.
  return user.empty() ? ReadText(HKEY_LOCAL_MACHINE) : user;
}

InterfaceTable<BankingComponent> BankingComponent::Interfaces() {
  static const InterfaceEntry<BankingComponent> kInterfaces[] = {
      Implements<IZEVBanking, BankingComponent>(IID_IZEVBanking),
      Implements<ISupportErrorInfo, BankingComponent>(IID_ISupportErrorInfo),
  };
  return kInterfaces;
}

HRESULT BankingComponent::GetCardTerminal(IZEVCardTerminal** ppTerminal) {
  return siblings::Guarded(IID_IZEVBanking, kSource, [&] {
    if (!ppTerminal)
      return E_POINTER;
    *ppTerminal = nullptr;
    ComPtr<PcscTerminal> terminal = PcscTerminal::Create(api_, &BankingServer().Lock());
    terminal->SetConfiguredReader(siblings::ToUtf8(ConfiguredReader()));
    *ppTerminal = static_cast<IZEVCardTerminal*>(terminal.Detach());
    return S_OK;
  });
}

HRESULT BankingComponent::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IZEVBanking ? S_OK : S_FALSE;
}

} // namespace zev::banking
