// The security module behind a hostile terminal: every answer to every card command comes from
// the input. The module object authenticates (typed PIN, or the keypad when the input asks) and
// then runs every operation of the card kind it detected, as a host would (HostSession). Input:
// the session flags, the texts of the contact changes, then the terminal's answers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>
#include <zev/ComPtr.h>
#include <zev/zevsecurity.h>

#include "base/Bstr.h"
#include "module/CZEVSecurityICC.h"
#include "support/FuzzEnvironment.h"
#include "support/FuzzTerminal.h"
#include "support/HostSession.h"

using namespace zev;

namespace {

// A failed call must leave a description for the host when it leaves error information at all
// (an svCOM::Exception reports only its code, whose text the host takes from the system).
void Check(HRESULT hr) {
  if (SUCCEEDED(hr))
    return;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) != S_OK || !info)
    return;
  Bstr description;
  info->GetDescription(description.Put());
  if (description.Empty())
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzFolder();
  fuzz::FuzzInput input(data, size);
  const fuzz::SessionFlags flags(input.Byte());
  std::vector<std::u16string> texts;
  for (std::size_t i = 0; i < fuzz::kSessionTexts; ++i)
    texts.push_back(input.Text());
  auto terminal = fuzz::FuzzTerminal::Create(input, flags.TerminalHasPinPad(),
                                             flags.TerminalClosed() ? zevCTClosed : zevCTICCReady);

  ComPtr<IZEVSecurity4> security;
  if (CZEVSecurityICC::CreateInstance(nullptr, IID_IZEVSecurity4, security.PutVoid()) != S_OK)
    std::abort();
  ComPtr<IZEVSecurityCardTerminal> cardTerminal;
  if (security.As(IID_IZEVSecurityCardTerminal, cardTerminal) != S_OK ||
      cardTerminal->put_CardTerminal(terminal.Get()) != S_OK)
    std::abort();
  fuzz::RunHostSession(*security.Get(), flags, texts, Check);
  return 0;
}
