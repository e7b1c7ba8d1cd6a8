// The sibling interfaces at their vtable slots in the Windows build: on a probe built from the
// header and on the simulated terminal created by its ProgID (ZEVSim.dll registered). Prints "OK"
// last when every check held; the exit code is the number of faults.
#include <objbase.h>
#include <windows.h>

#include <cstdio>

#include "support/InterfaceSlots.h"

int wmain() {
  using namespace zev::test;
  std::vector<std::string> faults = ProbeSlotFaults();
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return 1;
  CLSID clsid{};
  IUnknown* terminal = nullptr;
  if (FAILED(CLSIDFromProgID(L"Sorvent.ZEVSimTerminal.1", &clsid)) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&terminal)))) {
    faults.push_back("the simulated terminal cannot be created");
  } else {
    // A closed terminal without a card, called in the table's order.
    const std::vector<SlotExpectation> expected = {
        {"get_State", S_OK},          {"OpenCT", S_OK},     {"CloseCT", S_OK},
        {"RequestICC", E_UNEXPECTED}, {"EjectICC", S_OK},   {"SecureVerify", E_INVALIDARG},
        {"HasPinPad", S_OK},          {"Prepare", S_FALSE}, {"ExecuteReaderCommand", E_INVALIDARG},
    };
    for (const std::string& fault : ComponentSlotFaults(terminal, TerminalSlotCases(), expected))
      faults.push_back("simulated terminal: " + fault);
    terminal->Release();
  }
  CoUninitialize();
  for (const std::string& fault : faults)
    std::printf("FAIL: %s\n", fault.c_str());
  if (faults.empty())
    std::printf("OK\n");
  return static_cast<int>(faults.size());
}
