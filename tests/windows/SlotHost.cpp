// The sibling interfaces at their vtable slots in the Windows build: on a probe built from the
// header, in the registered type library (ZEVSecurityICC.dll) and on the simulated terminal
// created by its ProgID (ZEVSim.dll registered). Prints "OK"
// last when every check held; the exit code is the number of faults.
#include <objbase.h>
#include <windows.h>

#include <cstdio>

#include <zev/zevsecurity.h>

#include "support/InterfaceSlots.h"

namespace {

// The registered type library declares IZEVCardTerminal with the slots of the header: its
// operations in the table's order from slot 3, and no more, so the optional interfaces go on at 12.
std::vector<std::string> TypeLibrarySlotFaults() {
  std::vector<std::string> faults;
  ITypeLib* library = nullptr;
  ITypeInfo* info = nullptr;
  TYPEATTR* attributes = nullptr;
  if (FAILED(LoadRegTypeLib(LIBID_KAVIOICC, 1, 0, 0, &library)) ||
      FAILED(library->GetTypeInfoOfGuid(IID_IZEVCardTerminal, &info)) ||
      FAILED(info->GetTypeAttr(&attributes))) {
    faults.push_back("the type library's IZEVCardTerminal cannot be read");
  } else {
    if (attributes->cbSizeVft != 12 * sizeof(void*))
      faults.push_back("the type library's IZEVCardTerminal has " +
                       std::to_string(attributes->cbSizeVft / sizeof(void*)) + " vtable entries, not 12");
    for (UINT i = 0; i < attributes->cFuncs; ++i) {
      FUNCDESC* function = nullptr;
      BSTR name = nullptr;
      if (FAILED(info->GetFuncDesc(i, &function)))
        continue;
      info->GetDocumentation(function->memid, &name, nullptr, nullptr, nullptr);
      const int slot = function->oVft / static_cast<int>(sizeof(void*));
      const std::string operation = zev::test::TerminalSlotCases()[i].operation;
      std::string typed;
      for (const OLECHAR* c = name; c && *c; ++c)
        typed += static_cast<char>(*c);
      const bool property = function->invkind != INVOKE_FUNC;
      const std::string expected = property ? operation.substr(4) : operation;
      if (slot != zev::test::TerminalSlotCases()[i].slot || typed != expected)
        faults.push_back("the type library has " + typed + " at slot " + std::to_string(slot) +
                         ", the header " + operation + " at " +
                         std::to_string(zev::test::TerminalSlotCases()[i].slot));
      SysFreeString(name);
      info->ReleaseFuncDesc(function);
    }
  }
  if (attributes)
    info->ReleaseTypeAttr(attributes);
  if (info)
    info->Release();
  if (library)
    library->Release();
  return faults;
}

} // namespace

int wmain() {
  using namespace zev::test;
  std::vector<std::string> faults = ProbeSlotFaults();
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return 1;
  for (const std::string& fault : TypeLibrarySlotFaults())
    faults.push_back(fault);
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
