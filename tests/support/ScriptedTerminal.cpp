/*
 * Plays a card terminal from a queue of expected calls that a test fills beforehand. The Expect
 * methods append steps; ExecuteCommand, SecureVerify and ExecuteReaderCommand take the front step,
 * compare it with the actual call and return its answer or its failure. The three share one queue,
 * so their order among each other is checked too. Calls such as OpenCT or HasPinPad need no step
 * and answer from flags and a stored state. Nearly all terminal calls are also logged in calls_,
 * which CountOf and Commands search afterwards.
 */
#include "support/ScriptedTerminal.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

namespace zev::test {

namespace {

// The lambda takes an unsigned char because toupper is undefined for negative values, which a
// plain char can have.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Keeps only the low byte of each character, which is enough for hex text; a null BSTR gives an
// empty string.
std::string Narrow(BSTR text) {
  std::string result;
  if (text)
    for (UINT i = 0; i < SysStringLen(text); ++i)
      result.push_back(static_cast<char>(text[i] & 0xFF));
  return result;
}

// The length is passed along, so zero characters inside a response survive. The receiver of the
// BSTR has to free it.
BSTR Wide(const std::u16string& text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Indexed by the numeric value of StepKind, so the names must stand in the order of its
// enumerators and a new kind needs an entry here.
const char* KindName(int kind) {
  static const char* const kNames[] = {"ExecuteCommand", "SecureVerify", "ExecuteReaderCommand"};
  return kNames[kind];
}

} // namespace

ComPtr<ScriptedTerminal> ScriptedTerminal::Create() {
  return ComPtr<ScriptedTerminal>::Attach(new ScriptedTerminal());
}

// Runs when the last reference is released, so a test that ends with steps left over fails even if
// it never calls VerifyAllConsumed. Clearing finalCheck_ turns that off.
ScriptedTerminal::~ScriptedTerminal() {
  if (finalCheck_)
    VerifyAllConsumed();
}

// Only the expected command is put in upper case. Consume compares the actual one as it came, so a
// script may be written in lower case but the code under test must send upper-case hex.
ScriptedTerminal& ScriptedTerminal::Add(StepKind kind, std::string command, LONG sw,
                                        std::u16string response) {
  Step step;
  step.kind = kind;
  step.command = Upper(std::move(command));
  step.response = std::move(response);
  step.sw = sw;
  steps_.push_back(std::move(step));
  return *this;
}

// The status 0 and the empty response are placeholders: a failing step returns through Fail before
// either is used.
ScriptedTerminal& ScriptedTerminal::AddFailure(StepKind kind, std::string command, TerminalFailure failure) {
  Add(kind, std::move(command), 0, {});
  steps_.back().fails = true;
  steps_.back().failure = std::move(failure);
  return *this;
}

// Changes the step added last, so it has to follow an Add directly; with an empty queue there is
// no last step to change.
ScriptedTerminal& ScriptedTerminal::WithNumbers(LONG n1, LONG n2, LONG n3) {
  steps_.back().n1 = n1;
  steps_.back().n2 = n2;
  steps_.back().n3 = n3;
  return *this;
}

// Widens each character by itself, which suits hex text. The overload taking a u16string is for
// responses with characters outside ASCII.
ScriptedTerminal& ScriptedTerminal::Expect(std::string command, std::string response, LONG sw) {
  return Add(StepKind::Command, std::move(command), sw, std::u16string(response.begin(), response.end()));
}

ScriptedTerminal& ScriptedTerminal::Expect(std::string command, std::u16string response, LONG sw) {
  return Add(StepKind::Command, std::move(command), sw, std::move(response));
}

ScriptedTerminal& ScriptedTerminal::ExpectFailure(std::string command, TerminalFailure failure) {
  return AddFailure(StepKind::Command, std::move(command), std::move(failure));
}

ScriptedTerminal& ScriptedTerminal::ExpectSecureVerify(std::string commandTemplate, LONG n1, LONG n2, LONG n3,
                                                       LONG sw) {
  return Add(StepKind::SecureVerify, std::move(commandTemplate), sw, {}).WithNumbers(n1, n2, n3);
}

ScriptedTerminal& ScriptedTerminal::ExpectSecureVerifyFailure(std::string commandTemplate, LONG n1, LONG n2,
                                                              LONG n3, TerminalFailure failure) {
  return AddFailure(StepKind::SecureVerify, std::move(commandTemplate), std::move(failure))
      .WithNumbers(n1, n2, n3);
}

ScriptedTerminal& ScriptedTerminal::ExpectReaderCommand(std::string command, LONG sw) {
  return Add(StepKind::ReaderCommand, std::move(command), sw, {});
}

ScriptedTerminal& ScriptedTerminal::ExpectReaderCommandFailure(std::string command, TerminalFailure failure) {
  return AddFailure(StepKind::ReaderCommand, std::move(command), std::move(failure));
}

// The three numbers are shown only for SecureVerify, the one kind for which Consume compares them.
std::string ScriptedTerminal::Describe(const Step& step) {
  std::string text = std::string(KindName(static_cast<int>(step.kind))) + " " + step.command;
  if (step.kind == StepKind::SecureVerify)
    text += " (" + std::to_string(step.n1) + ", " + std::to_string(step.n2) + ", " + std::to_string(step.n3) +
            ")";
  return text;
}

// Reports each leftover step as a failure of its own. The result is taken before the queue is
// cleared, and the clearing keeps the destructor from reporting the same steps again.
bool ScriptedTerminal::VerifyAllConsumed() {
  for (const Step& step : steps_)
    ADD_FAILURE() << "ScriptedTerminal: expected step never came: " << Describe(step);
  bool allConsumed = steps_.empty();
  steps_.clear();
  return allConsumed;
}

// Matches a call against the front step only and never searches further. On a mismatch the step
// stays in the queue, so later calls are compared with it again and it is reported once more as
// left over. On success it is moved out to the caller.
bool ScriptedTerminal::Consume(StepKind kind, const std::string& command, LONG n1, LONG n2, LONG n3,
                               Step& step) {
  Step actual;
  actual.kind = kind;
  actual.command = command;
  actual.n1 = n1, actual.n2 = n2, actual.n3 = n3;
  if (steps_.empty()) {
    ADD_FAILURE() << "ScriptedTerminal: unexpected call, no step left\n  actual:   " << Describe(actual);
    return false;
  }
  const Step& next = steps_.front();
  if (next.kind != kind || next.command != command ||
      (kind == StepKind::SecureVerify && (next.n1 != n1 || next.n2 != n2 || next.n3 != n3))) {
    ADD_FAILURE() << "ScriptedTerminal: unexpected call\n  expected: " << Describe(next)
                  << "\n  actual:   " << Describe(actual);
    return false;
  }
  // Moved out before pop_front, which destroys the element that next refers to; next must not be
  // used after this.
  step = std::move(steps_.front());
  steps_.pop_front();
  return true;
}

// Leaves source and description in the thread's error object, as a COM server does, so the caller
// can fetch the text behind the HRESULT. If the error object can't be created, the code is still
// returned without a text.
HRESULT ScriptedTerminal::Fail(const TerminalFailure& failure) {
  ComPtr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(create.Put()))) {
    // Copied because the setters take pointers to non-const characters.
    std::u16string source = failure.source, description = failure.description;
    create->SetSource(source.data());
    create->SetDescription(description.data());
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.As(IID_IErrorInfo, info)))
      SetErrorInfo(0, info.Get());
  }
  return failure.hr;
}

// Compares the whole log entry, including the command: "OpenCT" matches as it is, but a card
// command needs "ExecuteCommand " and its hex text.
int ScriptedTerminal::CountOf(const std::string& call) const {
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

// Lists the card commands in the order they came, including those that matched no step, since a
// call is logged before it is compared. Reader commands begin differently and are left out.
std::vector<std::string> ScriptedTerminal::Commands() const {
  static const std::string kPrefix = "ExecuteCommand ";
  std::vector<std::string> commands;
  for (const std::string& call : calls_)
    if (call.rfind(kPrefix, 0) == 0)
      commands.push_back(call.substr(kPrefix.size()));
  return commands;
}

// The optional interfaces are offered only while their flags are set, so a test can play a
// terminal without a PIN pad, Prepare or Control.
HRESULT ScriptedTerminal::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IZEVCardTerminal) {
    *ppv = static_cast<IZEVCardTerminal*>(this);
  } else if (riid == IID_IZEVCardTerminalPinPad) {
    // The query can be made to fail with a chosen code, and ppv is already null by then.
    if (FAILED(pinPadQueryResult_))
      return pinPadQueryResult_;
    // Plays a terminal that reports success but hands out a null pointer. No reference is added,
    // as there is nothing to release.
    if (pinPadNull_)
      return S_OK;
    if (pinPad_)
      *ppv = static_cast<IZEVCardTerminalPinPad*>(this);
  } else if (riid == IID_IZEVCardTerminalPrepare) {
    if (prepare_)
      *ppv = static_cast<IZEVCardTerminalPrepare*>(this);
  } else if (riid == IID_IZEVCardTerminalControl) {
    if (control_)
      *ppv = static_cast<IZEVCardTerminalControl*>(this);
  }
  // Reached both for an unknown interface and for a known one that is switched off.
  if (!*ppv)
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG ScriptedTerminal::AddRef() {
  return ++refCount_;
}

ULONG ScriptedTerminal::Release() {
  // The count is kept in a local because the members are gone after the delete.
  ULONG count = --refCount_;
  if (count == 0)
    delete this;
  return count;
}

HRESULT ScriptedTerminal::get_CardTerminalID(BSTR* psID) {
  if (!psID)
    return E_POINTER;
  *psID = SysAllocString(u"ScriptedTerminal");
  return S_OK;
}

HRESULT ScriptedTerminal::get_CardTerminalParameter(BSTR, BSTR* psValue) {
  if (!psValue)
    return E_POINTER;
  *psValue = nullptr;
  return S_OK;
}

HRESULT ScriptedTerminal::put_CardTerminalParameter(BSTR, BSTR) {
  return S_OK;
}

HRESULT ScriptedTerminal::get_State(ZEVCardTerminalStates* pState) {
  calls_.push_back("State");
  if (!pState)
    return E_POINTER;
  *pState = state_;
  return S_OK;
}

HRESULT ScriptedTerminal::OpenCT() {
  calls_.push_back("OpenCT");
  // A scripted failure leaves state_ as it was; only a successful open or request moves it on.
  if (failOpen_)
    return Fail(openFailure_);
  state_ = zevCTOpen;
  return S_OK;
}

HRESULT ScriptedTerminal::CloseCT() {
  calls_.push_back("CloseCT");
  state_ = zevCTClosed;
  return S_OK;
}

HRESULT ScriptedTerminal::RequestICC() {
  calls_.push_back("RequestICC");
  if (failRequest_)
    return Fail(requestFailure_);
  state_ = zevCTICCReady;
  return S_OK;
}

// Success doesn't touch state_, so get_State reports the same state after an eject as before it.
HRESULT ScriptedTerminal::EjectICC() {
  calls_.push_back("EjectICC");
  if (failEject_)
    return Fail(ejectFailure_);
  return S_OK;
}

HRESULT ScriptedTerminal::ExecuteCommand(BSTR sHexCommand, BSTR* psHexResponse, LONG* pnSW) {
  std::string command = Narrow(sHexCommand);
  calls_.push_back("ExecuteCommand " + command);
  if (!psHexResponse || !pnSW) {
    ADD_FAILURE() << "ScriptedTerminal: ExecuteCommand without out-parameters for " << command;
    return E_POINTER;
  }
  // Frees whatever the caller's variable holds, so it must be null or a valid BSTR on entry. Both
  // outputs are cleared before the script is consulted, so a failing call leaves no old answer
  // behind.
  SysFreeString(*psHexResponse);
  *psHexResponse = nullptr;
  *pnSW = 0;
  Step step;
  if (!Consume(StepKind::Command, command, 0, 0, 0, step))
    return E_UNEXPECTED;
  // A step scripted to fail has already left the queue, so a repeated command needs a step of its
  // own.
  if (step.fails)
    return Fail(step.failure);
  *psHexResponse = Wide(step.response);
  *pnSW = step.sw;
  return S_OK;
}

HRESULT ScriptedTerminal::SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3, LONG* pnSW) {
  std::string command = Narrow(sHexCommandTemplate);
  // The three numbers are not logged; they are only compared in Consume.
  calls_.push_back("SecureVerify " + command);
  if (!pnSW)
    return E_POINTER;
  *pnSW = 0;
  Step step;
  if (!Consume(StepKind::SecureVerify, command, n1, n2, n3, step))
    return E_UNEXPECTED;
  if (step.fails)
    return Fail(step.failure);
  *pnSW = step.sw;
  return S_OK;
}

HRESULT ScriptedTerminal::HasPinPad(VARIANT_BOOL* pf) {
  calls_.push_back("HasPinPad");
  if (!pf)
    return E_POINTER;
  *pf = hasPinPad_;
  return S_OK;
}

// The argument is neither logged nor checked. The output is optional and is set to 0 even when
// prepareResult_ is a failure.
HRESULT ScriptedTerminal::Prepare(LONG, LONG* pnResult) {
  calls_.push_back("Prepare");
  if (pnResult)
    *pnResult = 0;
  return prepareResult_;
}

HRESULT ScriptedTerminal::ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) {
  std::string command = Narrow(sHexCommand);
  calls_.push_back("ExecuteReaderCommand " + command);
  if (!pnSW)
    return E_POINTER;
  *pnSW = 0;
  Step step;
  // Reader commands have their own kind, so the same hex text sent through ExecuteCommand does not
  // satisfy this step.
  if (!Consume(StepKind::ReaderCommand, command, 0, 0, 0, step))
    return E_UNEXPECTED;
  if (step.fails)
    return Fail(step.failure);
  *pnSW = step.sw;
  return S_OK;
}

} // namespace zev::test
