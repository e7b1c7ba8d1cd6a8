// The sibling interfaces at the vtable slots their callers use, on a probe built from the header
// and on the simulated terminal and the banking component as a host creates them.
#include <gtest/gtest.h>
#include <zev/zevterminal.h>

#include "ServerTestSupport.h"
#include "support/InterfaceSlots.h"

namespace zev::test {
namespace {

std::string Joined(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults)
    text += fault + "\n";
  return text;
}

class InterfaceSlotsTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // Registers the server library and creates its class by ProgID.
  IUnknown* Create(const std::string& library, const char16_t* progId) {
    const ToolResult installed = RunRegsvr("/s " + Quoted(library));
    EXPECT_EQ(installed.exitCode, 0) << installed.output;
    CLSID clsid{};
    IUnknown* object = nullptr;
    if (SUCCEEDED(CLSIDFromProgID(progId, &clsid)))
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
    return object;
  }

  TempRegistryRoot registry;
};

TEST_F(InterfaceSlotsTest, EachOperationSitsAtItsSlot) {
  EXPECT_EQ(Joined(ProbeSlotFaults()), "");
}

TEST_F(InterfaceSlotsTest, SimulatedTerminalAnswersAtEachSlot) {
  IUnknown* terminal = Create(ZEV_SIM_MODULE, u"Sorvent.ZEVSimTerminal.1");
  ASSERT_NE(terminal, nullptr);
  // A closed terminal without a card, called in the table's order.
  const std::vector<SlotExpectation> expected = {
      {"get_CardTerminalID", S_OK},
      {"get_CardTerminalParameter", E_INVALIDARG},
      {"put_CardTerminalParameter", E_INVALIDARG},
      {"get_State", S_OK},
      {"OpenCT", S_OK},
      {"CloseCT", S_OK},
      {"RequestICC", E_UNEXPECTED},
      {"EjectICC", S_OK},
      {"ExecuteCommand", E_INVALIDARG},
      {"SecureVerify", E_INVALIDARG},
      {"HasPinPad", S_OK},
      {"Prepare", S_FALSE},
      {"ExecuteReaderCommand", E_INVALIDARG},
  };
  EXPECT_EQ(Joined(ComponentSlotFaults(terminal, TerminalSlotCases(), expected)), "");
  terminal->Release();
}

TEST_F(InterfaceSlotsTest, BankingComponentAndItsTerminalAnswerAtTheirSlots) {
  IUnknown* banking = Create(ZEV_BANKING_MODULE, u"Sorvent.ZEVBanking.1");
  ASSERT_NE(banking, nullptr);
  EXPECT_EQ(Joined(ComponentSlotFaults(banking, {BankingSlotCase()}, {{"GetCardTerminal", S_OK}})), "");

  IZEVBanking* component = nullptr;
  ASSERT_EQ(banking->QueryInterface(IID_IZEVBanking, reinterpret_cast<void**>(&component)), S_OK);
  IZEVCardTerminal* terminal = nullptr;
  ASSERT_EQ(component->GetCardTerminal(&terminal), S_OK);
  // Only what a closed terminal answers without pcscd.
  std::vector<SlotCase> offline;
  for (const SlotCase& c : TerminalSlotCases())
    for (const char* name : {"get_State", "CloseCT", "EjectICC", "HasPinPad", "Prepare"})
      if (std::string(c.operation) == name)
        offline.push_back(c);
  const std::vector<SlotExpectation> expected = {
      {"get_State", S_OK}, {"CloseCT", S_OK},         {"EjectICC", S_OK},
      {"HasPinPad", S_OK}, {"Prepare", E_UNEXPECTED},
  };
  EXPECT_EQ(Joined(ComponentSlotFaults(terminal, offline, expected)), "");
  terminal->Release();
  component->Release();
  banking->Release();
}

} // namespace
} // namespace zev::test
