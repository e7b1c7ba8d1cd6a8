// The binary layout of the sibling interfaces, checked the way a caller built to it reaches an
// operation: by its slot in the vtable the interface pointer points to, not by name. Shared by the
// Linux tests and the Windows host under Wine; the checks return what failed, empty for none.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include <oleauto.h>
#include <zev/zevterminal.h>

namespace zev::test {

// Entry `slot` of the object's vtable called with the object as first argument, as C callers do.
template <typename... Args> HRESULT CallSlot(void* object, int slot, Args... args) {
  using Entry = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
  void** vtable = *static_cast<void***>(object);
  return reinterpret_cast<Entry>(vtable[slot])(object, args...);
}

// The operations of the terminal and banking interfaces at their slots, each called with
// arguments of its own signature.
struct SlotCase {
  const char* operation;
  const IID* iid;
  int slot;
  HRESULT (*call)(void* object, int slot);
};

namespace slots {
inline BSTR None() {
  return nullptr;
}
inline HRESULT CardTerminalId(void* o, int s) {
  BSTR id = nullptr;
  const HRESULT hr = CallSlot(o, s, &id);
  SysFreeString(id);
  return hr;
}
inline HRESULT GetParameter(void* o, int s) {
  BSTR value = nullptr;
  const HRESULT hr = CallSlot(o, s, None(), &value);
  SysFreeString(value);
  return hr;
}
inline HRESULT PutParameter(void* o, int s) {
  return CallSlot(o, s, None(), None());
}
inline HRESULT State(void* o, int s) {
  ZEVCardTerminalStates state = zevCTOpen;
  const HRESULT hr = CallSlot(o, s, &state);
  return SUCCEEDED(hr) && state != zevCTClosed ? E_UNEXPECTED : hr;
}
inline HRESULT NoArguments(void* o, int s) {
  return CallSlot(o, s);
}
inline HRESULT ExecuteCommand(void* o, int s) {
  BSTR response = nullptr;
  LONG sw = 0;
  const HRESULT hr = CallSlot(o, s, None(), &response, &sw);
  SysFreeString(response);
  return hr;
}
inline HRESULT SecureVerify(void* o, int s) {
  LONG sw = 0;
  BSTR command = SysAllocString(OLESTR("0020008108"));
  const HRESULT hr = CallSlot(o, s, command, LONG{0}, LONG{0}, LONG{0}, &sw);
  SysFreeString(command);
  return hr;
}
inline HRESULT HasPinPad(void* o, int s) {
  VARIANT_BOOL has = 0x1234;
  const HRESULT hr = CallSlot(o, s, &has);
  return SUCCEEDED(hr) && has != VARIANT_TRUE && has != VARIANT_FALSE ? E_UNEXPECTED : hr;
}
inline HRESULT Prepare(void* o, int s) {
  LONG result = -1;
  const HRESULT hr = CallSlot(o, s, LONG{0}, &result);
  return SUCCEEDED(hr) && result != 0 ? E_UNEXPECTED : hr;
}
inline HRESULT ExecuteReaderCommand(void* o, int s) {
  LONG sw = 0;
  BSTR command = SysAllocString(OLESTR("00"));
  const HRESULT hr = CallSlot(o, s, command, &sw);
  SysFreeString(command);
  return hr;
}
inline HRESULT GetCardTerminal(void* o, int s) {
  IZEVCardTerminal* terminal = nullptr;
  HRESULT hr = CallSlot(o, s, &terminal);
  if (SUCCEEDED(hr)) {
    IZEVCardTerminal* queried = nullptr;
    hr = terminal ? terminal->QueryInterface(IID_IZEVCardTerminal, reinterpret_cast<void**>(&queried))
                  : E_POINTER;
    if (queried)
      queried->Release();
  }
  if (terminal)
    terminal->Release();
  return hr;
}
} // namespace slots

// IZEVCardTerminal in the order of the type library, then the optional interfaces and the banking
// component at the slots their callers use.
inline const std::vector<SlotCase>& TerminalSlotCases() {
  static const std::vector<SlotCase> cases = {
      {"get_CardTerminalID", &IID_IZEVCardTerminal, 3, slots::CardTerminalId},
      {"get_CardTerminalParameter", &IID_IZEVCardTerminal, 4, slots::GetParameter},
      {"put_CardTerminalParameter", &IID_IZEVCardTerminal, 5, slots::PutParameter},
      {"get_State", &IID_IZEVCardTerminal, 6, slots::State},
      {"OpenCT", &IID_IZEVCardTerminal, 7, slots::NoArguments},
      {"CloseCT", &IID_IZEVCardTerminal, 8, slots::NoArguments},
      {"RequestICC", &IID_IZEVCardTerminal, 9, slots::NoArguments},
      {"EjectICC", &IID_IZEVCardTerminal, 10, slots::NoArguments},
      {"ExecuteCommand", &IID_IZEVCardTerminal, 11, slots::ExecuteCommand},
      {"SecureVerify", &IID_IZEVCardTerminalPinPad, 15, slots::SecureVerify},
      {"HasPinPad", &IID_IZEVCardTerminalPinPad, 16, slots::HasPinPad},
      {"Prepare", &IID_IZEVCardTerminalPrepare, 17, slots::Prepare},
      {"ExecuteReaderCommand", &IID_IZEVCardTerminalControl, 18, slots::ExecuteReaderCommand},
  };
  return cases;
}

inline const SlotCase& BankingSlotCase() {
  static const SlotCase banking = {"GetCardTerminal", &IID_IZEVBanking, 16, slots::GetCardTerminal};
  return banking;
}

// Answers every operation with S_OK and remembers which one ran: a call by slot that reaches
// another operation, or a reserved entry, shows in what it remembers.
class SlotProbe final : public IZEVCardTerminalControl, public IZEVBanking {
public:
  std::string called;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IZEVBanking)
      *ppv = static_cast<IZEVBanking*>(this);
    else if (riid == IID_IUnknown || riid == IID_IZEVCardTerminal || riid == IID_IZEVCardTerminalPinPad ||
             riid == IID_IZEVCardTerminalPrepare || riid == IID_IZEVCardTerminalControl)
      *ppv = static_cast<IZEVCardTerminalControl*>(this);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // Lives on the caller's stack.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR*) override { return Ran("get_CardTerminalID"); }
  HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR, BSTR*) override {
    return Ran("get_CardTerminalParameter");
  }
  HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR, BSTR) override {
    return Ran("put_CardTerminalParameter");
  }
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* state) override {
    *state = zevCTClosed;
    return Ran("get_State");
  }
  HRESULT STDMETHODCALLTYPE OpenCT() override { return Ran("OpenCT"); }
  HRESULT STDMETHODCALLTYPE CloseCT() override { return Ran("CloseCT"); }
  HRESULT STDMETHODCALLTYPE RequestICC() override { return Ran("RequestICC"); }
  HRESULT STDMETHODCALLTYPE EjectICC() override { return Ran("EjectICC"); }
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR, BSTR*, LONG*) override { return Ran("ExecuteCommand"); }
  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR, LONG, LONG, LONG, LONG*) override {
    return Ran("SecureVerify");
  }
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* has) override {
    *has = VARIANT_TRUE;
    return Ran("HasPinPad");
  }
  HRESULT STDMETHODCALLTYPE Prepare(LONG, LONG* result) override {
    *result = 0;
    return Ran("Prepare");
  }
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR, LONG*) override { return Ran("ExecuteReaderCommand"); }
  HRESULT STDMETHODCALLTYPE GetCardTerminal(IZEVCardTerminal** terminal) override {
    *terminal = static_cast<IZEVCardTerminalControl*>(this);
    return Ran("GetCardTerminal");
  }

private:
  HRESULT Ran(const char* operation) {
    called = operation;
    return S_OK;
  }
};

// Every operation reached by its slot on the probe is the one of that slot, and the reserved
// entries answer E_NOTIMPL without running an operation.
inline std::vector<std::string> ProbeSlotFaults() {
  std::vector<std::string> faults;
  std::vector<SlotCase> cases = TerminalSlotCases();
  cases.push_back(BankingSlotCase());
  for (const SlotCase& c : cases) {
    SlotProbe probe;
    void* object = nullptr;
    probe.QueryInterface(*c.iid, &object);
    const HRESULT hr = c.call(object, c.slot);
    if (hr != S_OK || probe.called != c.operation)
      faults.push_back(std::string(c.operation) + " at slot " + std::to_string(c.slot) + " reached \"" +
                       probe.called + "\"");
  }
  const struct {
    const IID* iid;
    int first;
    int last;
  } reserved[] = {{&IID_IZEVCardTerminalPinPad, 12, 14}, {&IID_IZEVBanking, 3, 15}};
  for (const auto& range : reserved) {
    for (int slot = range.first; slot <= range.last; ++slot) {
      SlotProbe probe;
      void* object = nullptr;
      probe.QueryInterface(*range.iid, &object);
      if (CallSlot(object, slot) != E_NOTIMPL || !probe.called.empty())
        faults.push_back("reserved slot " + std::to_string(slot) + " reached \"" + probe.called + "\"");
    }
  }
  return faults;
}

// A component's interfaces: each optional interface is handed out as the same pointer as
// IZEVCardTerminal (so its vtable starts with the terminal's), and each operation reached by
// its slot answers as expected[operation] says.
struct SlotExpectation {
  const char* operation;
  HRESULT hr;
};

inline std::vector<std::string> ComponentSlotFaults(IUnknown* component, const std::vector<SlotCase>& cases,
                                                    const std::vector<SlotExpectation>& expected) {
  std::vector<std::string> faults;
  void* terminal = nullptr;
  const bool isTerminal = SUCCEEDED(component->QueryInterface(IID_IZEVCardTerminal, &terminal));
  for (const SlotCase& c : cases) {
    void* object = nullptr;
    if (FAILED(component->QueryInterface(*c.iid, &object)) || !object) {
      faults.push_back(std::string(c.operation) + ": no interface");
      continue;
    }
    if (isTerminal && object != terminal)
      faults.push_back(std::string(c.operation) + ": another pointer than IZEVCardTerminal's");
    const HRESULT hr = c.call(object, c.slot);
    for (const SlotExpectation& e : expected)
      if (std::string(e.operation) == c.operation && hr != e.hr)
        faults.push_back(std::string(c.operation) + " at slot " + std::to_string(c.slot) + " answered " +
                         std::to_string(static_cast<unsigned long>(hr)) + ", expected " +
                         std::to_string(static_cast<unsigned long>(e.hr)));
    static_cast<IUnknown*>(object)->Release();
  }
  if (terminal)
    static_cast<IUnknown*>(terminal)->Release();
  return faults;
}

} // namespace zev::test
