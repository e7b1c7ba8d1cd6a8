// A Windows host of the banking component: creates it by its ProgID, as the module does, and
// drives its terminal over the winscard.dll of the system. Under Wine that library has no
// reader to offer: every step must fail with an HRESULT of the smart card facility and a
// description, never succeed and never crash. Prints "OK" last when every check held; the exit
// code is the number of failed checks.
#include <objbase.h>
#include <windows.h>

#include <oleauto.h>

#include <cstdio>
#include <string>

#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

using zev::ComPtr;

namespace {

int failures = 0;

void Check(bool good, const char* what) {
  std::printf("%s: %s\n", good ? "pass" : "FAIL", what);
  if (!good)
    ++failures;
}

std::string Narrow(const wchar_t* text, UINT length) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  return out;
}

// The description the failing call left, empty when there was none.
std::string ThreadErrorDescription() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) != S_OK || !info)
    return {};
  BSTR description = nullptr;
  info->GetDescription(&description);
  std::string text = description ? Narrow(description, SysStringLen(description)) : std::string();
  SysFreeString(description);
  return text;
}

// A failure of the terminal: an error HRESULT and a description a user can act on.
void ExpectClearFailure(HRESULT hr, const char* step) {
  std::string description = ThreadErrorDescription();
  std::printf("    %s: 0x%08lX %s\n", step, static_cast<unsigned long>(hr), description.c_str());
  Check(FAILED(hr), (std::string(step) + " fails").c_str());
  Check(!description.empty(), (std::string(step) + " says why").c_str());
}

} // namespace

int wmain() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return 1;
  {
    CLSID clsid{};
    Check(CLSIDFromProgID(L"Sorvent.ZEVBanking.1", &clsid) == S_OK, "the ProgID is registered");
    ComPtr<IZEVBanking> banking;
    HRESULT hr = CoCreateInstance(clsid, nullptr, 0x17, IID_IZEVBanking, banking.PutVoid());
    Check(hr == S_OK && banking, "the component is created with class context 0x17");
    ComPtr<IZEVCardTerminal> terminal;
    if (banking)
      Check(banking->GetCardTerminal(terminal.Put()) == S_OK && terminal, "it hands out a terminal");
    banking = {};
    if (terminal) {
      ZEVCardTerminalStates state{};
      Check(terminal->get_State(&state) == S_OK && state == zevCTClosed, "the terminal starts closed");
      // Opening may find no smart card service at all or one without readers.
      hr = terminal->OpenCT();
      if (SUCCEEDED(hr)) {
        ExpectClearFailure(terminal->RequestICC(), "RequestICC");
      } else {
        ExpectClearFailure(hr, "OpenCT");
      }
      BSTR command = SysAllocString(L"00A4000C023F00");
      BSTR response = nullptr;
      LONG sw = 0;
      ExpectClearFailure(terminal->ExecuteCommand(command, &response, &sw), "ExecuteCommand");
      SysFreeString(command);
      SysFreeString(response);
      // The module ignores the result of EjectICC; it must only return.
      terminal->EjectICC();
    }
  }
  CoUninitialize();
  if (failures == 0)
    std::printf("OK\n");
  return failures;
}
