// A card terminal for tests that checks the exact card traffic: a queue of expected steps (APDU
// with its canned answer, keypad VERIFY, reader command), each answered in turn. A call that does
// not match the next step fails the test with the expected and the actual hex. Steps left over
// when the terminal is destroyed (or at VerifyAllConsumed) fail it as well.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <oleauto.h>
#include <zev/ComPtr.h>
#include <zev/zevterminal.h>

namespace zev::test {

// A failing HRESULT together with the error information the terminal sets before returning it.
struct TerminalFailure {
  HRESULT hr = E_FAIL;
  std::u16string source = u"ScriptedTerminal";
  std::u16string description;
};

class ScriptedTerminal final : public IZEVCardTerminalControl {
public:
  // A new terminal holding one reference (the returned pointer's).
  static ComPtr<ScriptedTerminal> Create();

  ScriptedTerminal(const ScriptedTerminal&) = delete;
  ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;

  // ExecuteCommand(command) answers response and sw. Commands are compared exactly after the
  // expectation is put in upper case, so the module's upper-case rule is checked too.
  ScriptedTerminal& Expect(std::string command, std::string response, LONG sw = 0x9000);
  // The same with a response of any UTF-16 units, as a terminal that does not answer in hex might.
  ScriptedTerminal& Expect(std::string command, std::u16string response, LONG sw = 0x9000);
  // ExecuteCommand(command) fails with failure.hr after setting its error information.
  ScriptedTerminal& ExpectFailure(std::string command, TerminalFailure failure);
  // SecureVerify(commandTemplate, n1, n2, n3) answers sw (a status word or 0x16400/0x16401).
  ScriptedTerminal& ExpectSecureVerify(std::string commandTemplate, LONG n1, LONG n2, LONG n3, LONG sw);
  ScriptedTerminal& ExpectSecureVerifyFailure(std::string commandTemplate, LONG n1, LONG n2, LONG n3,
                                              TerminalFailure failure);
  // ExecuteReaderCommand(command) answers sw.
  ScriptedTerminal& ExpectReaderCommand(std::string command, LONG sw);
  ScriptedTerminal& ExpectReaderCommandFailure(std::string command, TerminalFailure failure);

  // Which optional interfaces QueryInterface finds; none by default.
  void EnablePinPad(VARIANT_BOOL hasPinPad = VARIANT_TRUE) { pinPad_ = true, hasPinPad_ = hasPinPad; }
  // A query for IZEVCardTerminalPinPad that fails with hr (other than E_NOINTERFACE).
  void FailPinPadQuery(HRESULT hr) { pinPadQueryResult_ = hr; }
  // A query for IZEVCardTerminalPinPad that answers S_OK but hands out a null pointer.
  void AnswerPinPadQueryWithNull() { pinPadNull_ = true; }
  void EnablePrepare(HRESULT result = S_OK) { prepare_ = true, prepareResult_ = result; }
  void EnableControl() { control_ = true; }

  void SetState(ZEVCardTerminalStates state) { state_ = state; }
  void FailRequestICC(TerminalFailure failure) { requestFailure_ = std::move(failure), failRequest_ = true; }
  void FailOpenCT(TerminalFailure failure) { openFailure_ = std::move(failure), failOpen_ = true; }
  void FailEjectICC(TerminalFailure failure) { ejectFailure_ = std::move(failure), failEject_ = true; }
  // No check of left-over steps at destruction (VerifyAllConsumed still checks on demand).
  void SkipFinalCheck() { finalCheck_ = false; }

  // Fails the test for every step not yet consumed; true when none is left.
  bool VerifyAllConsumed();
  std::size_t PendingSteps() const { return steps_.size(); }

  // Every call in order: "State", "OpenCT", "RequestICC", "EjectICC", "Prepare", "HasPinPad",
  // "ExecuteCommand <hex>", "SecureVerify <hex>", "ExecuteReaderCommand <hex>".
  const std::vector<std::string>& Calls() const { return calls_; }
  int CountOf(const std::string& call) const;
  // The hex commands of ExecuteCommand, in order.
  std::vector<std::string> Commands() const;
  ULONG References() const { return refCount_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR* psID) override;
  HRESULT STDMETHODCALLTYPE get_CardTerminalParameter(BSTR sName, BSTR* psValue) override;
  HRESULT STDMETHODCALLTYPE put_CardTerminalParameter(BSTR sName, BSTR sValue) override;
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* pState) override;
  HRESULT STDMETHODCALLTYPE OpenCT() override;
  HRESULT STDMETHODCALLTYPE CloseCT() override;
  HRESULT STDMETHODCALLTYPE RequestICC() override;
  HRESULT STDMETHODCALLTYPE EjectICC() override;
  HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) override;

  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                         LONG* pnSW) override;
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) override;
  HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) override;
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) override;

private:
  enum class StepKind { Command, SecureVerify, ReaderCommand };
  struct Step {
    StepKind kind = StepKind::Command;
    std::string command;
    LONG n1 = 0, n2 = 0, n3 = 0;
    std::u16string response;
    LONG sw = 0x9000;
    bool fails = false;
    TerminalFailure failure;
  };

  ScriptedTerminal() = default;
  ~ScriptedTerminal();

  ScriptedTerminal& Add(StepKind kind, std::string command, LONG sw, std::u16string response);
  ScriptedTerminal& AddFailure(StepKind kind, std::string command, TerminalFailure failure);
  // Sets the three numbers of the step added last.
  ScriptedTerminal& WithNumbers(LONG n1, LONG n2, LONG n3);
  // The next step when it is of `kind` and matches; otherwise a test failure and false.
  bool Consume(StepKind kind, const std::string& command, LONG n1, LONG n2, LONG n3, Step& step);
  static std::string Describe(const Step& step);
  static HRESULT Fail(const TerminalFailure& failure);

  ULONG refCount_ = 1;
  std::deque<Step> steps_;
  std::vector<std::string> calls_;
  ZEVCardTerminalStates state_ = zevCTOpen;
  bool pinPad_ = false;
  VARIANT_BOOL hasPinPad_ = VARIANT_TRUE;
  HRESULT pinPadQueryResult_ = S_OK;
  bool pinPadNull_ = false;
  bool prepare_ = false;
  HRESULT prepareResult_ = S_OK;
  bool control_ = false;
  bool failRequest_ = false;
  TerminalFailure requestFailure_;
  bool failOpen_ = false;
  TerminalFailure openFailure_;
  bool failEject_ = false;
  TerminalFailure ejectFailure_;
  bool finalCheck_ = true;
};

} // namespace zev::test
