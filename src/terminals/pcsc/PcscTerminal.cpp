#include "terminals/pcsc/PcscTerminal.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/OleString.h"
#include "terminals/common/HexText.h"
#include "terminals/common/KeypadRequest.h"
#include "terminals/common/TerminalFailure.h"
#include "terminals/common/TransportExchange.h"
#include "terminals/pcsc/PcscFailure.h"

namespace zev::banking {

namespace {

using siblings::AllocBstr;
using siblings::FromUtf8;
using siblings::KeypadRequest;
using siblings::TerminalFailure;
using siblings::ToUtf8;

constexpr unsigned kMaxWaitSeconds = 3600;
// Each wait asks pcscd for at most this long, so a reader that comes or goes is noticed.
constexpr std::uint32_t kWaitSliceMs = 500;
constexpr LONG kReaderTimeout = 0x6400;
constexpr LONG kReaderCancelled = 0x6401;

// Codes after which the connection is of no further use: card removed, reset or silent, reader
// gone, or a command not transacted. Fail then drops the card but keeps the context, so RequestICC
// is enough to go on.
bool CardGone(std::uint32_t code) {
  return code == pcsc::kRemovedCard || code == pcsc::kResetCard || code == pcsc::kUnresponsiveCard ||
         code == pcsc::kUnpoweredCard || code == pcsc::kNoSmartcard || code == pcsc::kReaderUnavailable ||
         code == pcsc::kUnknownReader || code == pcsc::kNotTransacted;
}

// After these codes the context is useless as well, and only OpenCT gets a new one. An invalid
// handle counts too, since retrying with the same handle can't succeed.
bool ServiceGone(std::uint32_t code) {
  return code == pcsc::kNoService || code == pcsc::kServiceStopped || code == pcsc::kInvalidHandle;
}

} // namespace

PcscTerminal::PcscTerminal(std::shared_ptr<PcscApi> api, ServerLock* server)
    : ServerLockHolder(server), api_(std::move(api)) {}

PcscTerminal::~PcscTerminal() {
  DropCard(pcsc::kResetCardDisposition);
  DropContext();
}

ComPtr<PcscTerminal> PcscTerminal::Create(std::shared_ptr<PcscApi> api, ServerLock* server) {
  return ComPtr<PcscTerminal>::Attach(new PcscTerminal(std::move(api), server));
}

// The reader in use comes before the configured name; before a reader has been chosen or named,
// the text is empty.
OleString PcscTerminal::ReaderText() const {
  return FromUtf8(reader_.empty() ? configuredReader_ : reader_);
}

// Setting both fields to 0 makes a second call harmless. The result of Disconnect is ignored,
// since the handle is given up either way; reader_ stays for texts and for Features.
void PcscTerminal::DropCard(std::uint32_t disposition) noexcept {
  if (card_)
    api_->Disconnect(card_, disposition);
  card_ = 0;
  protocol_ = 0;
}

void PcscTerminal::DropContext() noexcept {
  // A card handle must not outlive its context. Callers who want the card reset or powered off
  // call DropCard with that disposition first; this call then finds nothing to do.
  DropCard(pcsc::kLeaveCard);
  if (context_)
    api_->ReleaseContext(context_);
  context_ = 0;
}

void PcscTerminal::Fail(std::uint32_t code) {
  TerminalFailure failure = PcscFailure(code, ReaderText());
  // Other codes, such as a time-out, a cancelled wait or a sharing violation, leave the context
  // and any card as they are.
  if (ServiceGone(code))
    DropContext();
  else if (CardGone(code))
    DropCard(pcsc::kLeaveCard);
  throw failure;
}

void PcscTerminal::RequireOpen() const {
  if (!context_)
    throw TerminalFailure{E_UNEXPECTED, OLESTR("Der Chipkartenleser ist nicht geöffnet.")};
}

void PcscTerminal::RequireCardReady() const {
  // Asked first, so a closed terminal reports that it is closed and not that a card is missing.
  RequireOpen();
  if (!card_)
    throw TerminalFailure{E_UNEXPECTED, OLESTR("Die Chipkarte wurde noch nicht angefordert (RequestICC).")};
}

// Never returns an empty list: success without names is turned into kNoReadersAvailable and
// thrown. ChooseReader relies on this when it takes the first name.
std::vector<std::string> PcscTerminal::Readers() {
  std::vector<std::string> readers;
  std::uint32_t rc = api_->ListReaders(context_, readers);
  if (rc == pcsc::kSuccess && readers.empty())
    rc = pcsc::kNoReadersAvailable;
  if (rc != pcsc::kSuccess)
    Fail(rc);
  return readers;
}

std::string PcscTerminal::ChooseReader() {
  std::vector<std::string> readers = Readers();
  if (!configuredReader_.empty()) {
    // A configured reader that isn't attached is an error; another one is not taken in its place.
    if (std::find(readers.begin(), readers.end(), configuredReader_) == readers.end())
      Fail(pcsc::kUnknownReader);
    return configuredReader_;
  }
  std::vector<ReaderState> states;
  for (const auto& name : readers)
    states.push_back(ReaderState{name, pcsc::kStateUnaware, 0});
  // Time-out 0 with state "unaware" reports the present states without waiting. With A empty and B
  // holding a card, B is chosen. A failure here isn't reported: the first reader then serves.
  if (api_->GetStatusChange(context_, 0, states) == pcsc::kSuccess)
    for (const auto& state : states)
      if (state.eventState & pcsc::kStatePresent)
        return state.reader;
  return readers.front();
}

// Polls in slices until a card is seen or the time is up. An empty result means time-out or
// cancellation, told apart by outcome; other errors are thrown. No connection is made here, so the
// card can be gone again before Connect.
std::string PcscTerminal::WaitForCard(std::uint32_t& outcome) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(waitSeconds_);
  std::vector<ReaderState> states;
  // Starts the watch list afresh with each state "unaware", so the next query reports readers that
  // already hold a card. Without a configured name it throws when no reader is attached.
  auto watch = [&] {
    states.clear();
    if (!configuredReader_.empty()) {
      states.push_back(ReaderState{configuredReader_, pcsc::kStateUnaware, 0});
      return;
    }
    for (const auto& name : Readers())
      states.push_back(ReaderState{name, pcsc::kStateUnaware, 0});
  };
  watch();
  for (bool first = true;; first = false) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The first pass doesn't wait, so a card already inserted is found at once even with a wait
    // time of 0. Later, 1200 ms left gives a slice of 500, 200 ms left gives 200, and a deadline
    // already passed gives 0.
    std::uint32_t slice =
        first ? 0 : static_cast<std::uint32_t>(std::clamp<long long>(left, 0, kWaitSliceMs));
    std::uint32_t rc = api_->GetStatusChange(context_, slice, states);
    if (rc == pcsc::kCancelled) {
      outcome = rc;
      return {};
    }
    if (rc == pcsc::kSuccess) {
      for (auto& state : states) {
        // Tested before the card bits. A vanished reader is an error only if it is the configured
        // one; among several, the others are still watched.
        if (state.eventState & (pcsc::kStateUnknown | pcsc::kStateUnavailable)) {
          if (!configuredReader_.empty())
            Fail(pcsc::kReaderUnavailable);
        } else if (state.eventState & pcsc::kStateMute) {
          Fail(pcsc::kUnresponsiveCard);
        } else if (state.eventState & pcsc::kStatePresent) {
          outcome = pcsc::kSuccess;
          return state.reader;
        }
        // The state just seen becomes the one to compare with; otherwise the next call would
        // return at once and the loop would spin. The changed bit is only a report and isn't part
        // of the state.
        state.currentState = state.eventState & ~pcsc::kStateChanged;
      }
    } else if (rc == pcsc::kUnknownReader) {
      if (!configuredReader_.empty())
        Fail(rc);
      // A listed reader has gone; without a configured name the wait goes on with those still
      // attached.
      watch();
    } else if (rc != pcsc::kTimeout) {
      Fail(rc);
    }
    // Checked after the query, so at least one query is made whatever the wait time.
    if (Clock::now() >= deadline) {
      outcome = pcsc::kTimeout;
      return {};
    }
  }
}

void PcscTerminal::Connect(const std::string& reader) {
  PcscHandle card = 0;
  std::uint32_t protocol = 0;
  // Both protocols are offered; the one agreed comes back in protocol. The fields are set only
  // after success, so a failed attempt leaves the terminal without a card.
  std::uint32_t rc = api_->Connect(context_, reader, pcsc::kProtocolT1 | pcsc::kProtocolT0, card, protocol);
  if (rc != pcsc::kSuccess)
    Fail(rc);
  card_ = card;
  protocol_ = protocol;
  reader_ = reader;
}

const ReaderFeatures& PcscTerminal::Features() {
  if (!context_ || reader_.empty() || featuresReader_ == reader_)
    return features_;
  // The card's connection is exclusive and would block a second one, so it is used where it
  // exists. A direct connection is opened only without a card and is closed again below.
  PcscHandle handle = card_;
  if (!handle && api_->ConnectDirect(context_, reader_, handle) != pcsc::kSuccess)
    return features_;
  features_ = ReaderFeatures();
  // Noted before the query, so a reader that refuses the request isn't asked again. A failed
  // direct connection returns above without noting anything and is tried again next time.
  featuresReader_ = reader_;
  std::vector<std::uint8_t> answer;
  // A reader without part 10 answers with an error: it simply has no keypad.
  if (api_->Control(handle, kGetFeatureRequest, nullptr, 0, answer) == pcsc::kSuccess)
    features_ = ReaderFeatures::Parse(answer);
  if (handle != card_)
    api_->Disconnect(handle, pcsc::kLeaveCard);
  return features_;
}

crypto::SecureBytes PcscTerminal::Transmit(const crypto::SecureBytes& command) {
  // Traced before sending, so a command that fails is in the trace too, followed by the error text
  // in brackets.
  trace_.Command(command);
  std::vector<std::uint8_t> raw;
  std::uint32_t rc = api_->Transmit(card_, protocol_, command.data(), command.size(), raw);
  if (rc != pcsc::kSuccess) {
    trace_.Line("< (" + ToUtf8(PcscFailure(rc, {}).description) + ")");
    Fail(rc);
  }
  crypto::SecureBytes answer(raw.begin(), raw.end());
  trace_.Answer(answer);
  // Callers read the status word from the last two bytes, and ExecuteCommand subtracts 2 from the
  // length, so shorter answers must not get past this point.
  if (answer.size() < 2)
    throw TerminalFailure{E_FAIL, OLESTR("Die Chipkarte hat nicht geantwortet.")};
  return answer;
}

crypto::SecureBytes PcscTerminal::Exchange(const crypto::SecureBytes& command) {
  return siblings::TransportExchange(command, [this](const crypto::SecureBytes& c) { return Transmit(c); });
}

// For the keypad commands, where an error is a failure. Features calls api_->Control itself
// because there an error only means "no keypad".
std::vector<std::uint8_t> PcscTerminal::Control(std::uint32_t code, const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  std::uint32_t rc = api_->Control(card_, code, in.data(), in.size(), out);
  if (rc != pcsc::kSuccess)
    Fail(rc);
  return out;
}

// The caller must have a card connected and have checked CanVerify or CanModify for this kind of
// request; the control codes are used here without a further check.
LONG PcscTerminal::EnterOnKeypad(const KeypadRequest& request) {
  if (!request.displayText.empty())
    trace_.Line("display: " + request.displayText);
  trace_.Command(crypto::SecureBytes(request.apdu.begin(), request.apdu.end()));
  const ReaderFeatures& features = Features();
  std::vector<std::uint8_t> answer;
  if (request.kind == KeypadRequest::Kind::Modify) {
    answer = Control(features.modifyPinDirect, request.PinModifyStructure());
  } else if (features.verifyPinDirect) {
    // Direct entry in one call is preferred. Otherwise entry is started and then finished, and the
    // status word comes from the finishing call.
    answer = Control(features.verifyPinDirect, request.PinVerifyStructure());
  } else {
    Control(features.verifyPinStart, request.PinVerifyStructure());
    answer = Control(features.verifyPinFinish, {});
  }
  crypto::SecureBytes status(answer.begin(), answer.end());
  trace_.Answer(status);
  if (status.size() < 2)
    throw TerminalFailure{E_FAIL, OLESTR("Der Chipkartenleser hat nicht geantwortet.")};
  // Only the last two bytes count; anything the reader puts before them is dropped.
  status.erase(status.begin(), status.end() - 2);
  LONG sw = siblings::StatusWordOf(status);
  if (sw == kReaderTimeout)
    return kZevPinEntryTimeout;
  // Reported as keypad outcomes through the result, not thrown, so the method still returns S_OK
  // to its caller.
  if (sw == kReaderCancelled)
    return kZevPinEntryCancelled;
  // 61xx says that xx bytes are waiting: 6110 leads to 00 C0 00 00 10. The data is fetched and
  // dropped, and the status word of that answer replaces 6110.
  if ((sw >> 8) == 0x61) {
    crypto::SecureBytes rest =
        Exchange(crypto::SecureBytes{0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(sw)});
    sw = siblings::StatusWordOf(rest);
  }
  return sw;
}

HRESULT PcscTerminal::get_CardTerminalID(BSTR* psID) {
  return Guarded(IID_IZEVCardTerminal, [&] {
    if (!psID)
      return E_POINTER;
    *psID = nullptr;
    *psID = AllocBstr(ReaderText());
    return S_OK;
  });
}

// Naming the reader whose card is connected changes nothing for that card; any other name, the
// empty one included, resets and disconnects it. The context stays open, so RequestICC can follow
// at once.
void PcscTerminal::SetConfiguredReader(const std::string& reader) {
  // Another reader: the card of the old one is given up.
  if (card_ && reader != reader_)
    DropCard(pcsc::kResetCardDisposition);
  configuredReader_ = reader;
  if (!card_)
    reader_ = reader;
}

OleString PcscTerminal::Parameter(OleStringView name) const {
  if (name == OLESTR("CardReader"))
    return ReaderText();
  if (name == OLESTR("CardWaitTime"))
    return FromUtf8(std::to_string(waitSeconds_));
  if (name == OLESTR("Trace"))
    return FromUtf8(trace_.FilePath());
  throw TerminalFailure{E_INVALIDARG, OLESTR("Unbekannter Parameter: ") + OleString(name)};
}

void PcscTerminal::SetParameter(OleStringView name, OleStringView value) {
  if (name == OLESTR("CardReader")) {
    SetConfiguredReader(ToUtf8(value));
  } else if (name == OLESTR("CardWaitTime")) {
    const TerminalFailure bad{E_INVALIDARG,
                              OLESTR("CardWaitTime erwartet eine Zahl von Sekunden von 0 bis 3600.")};
    // At most four digits, so the sum below can't overflow: 9999 is the largest and is refused by
    // the limit. Leading zeros pass, as in "0020" for 20.
    if (value.empty() || value.size() > 4)
      throw bad;
    unsigned seconds = 0;
    for (OLECHAR c : value) {
      if (c < u'0' || c > u'9')
        throw bad;
      seconds = seconds * 10 + (c - u'0');
    }
    if (seconds > kMaxWaitSeconds)
      throw bad;
    // Set only after all checks, so a refused value leaves the old wait time in force.
    waitSeconds_ = seconds;
  } else if (name == OLESTR("Trace")) {
    try {
      trace_.SetFile(ToUtf8(value));
    } catch (const std::runtime_error&) {
      throw TerminalFailure{E_FAIL,
                            OLESTR("Die Protokolldatei kann nicht geöffnet werden: ") + OleString(value)};
    }
  } else {
    throw TerminalFailure{E_INVALIDARG, OLESTR("Unbekannter Parameter: ") + OleString(name)};
  }
}

// Reads only the handles and doesn't ask pcscd: a card pulled out still counts as ready until a
// command fails and Fail drops it.
HRESULT PcscTerminal::get_State(ZEVCardTerminalStates* pState) {
  if (!pState)
    return E_POINTER;
  SetErrorInfo(0, nullptr);
  *pState = !context_ ? zevCTClosed : card_ ? zevCTICCReady : zevCTOpen;
  return S_OK;
}

HRESULT PcscTerminal::OpenCT() {
  return Guarded(IID_IZEVCardTerminal, [&] {
    // Opening an open terminal succeeds and changes nothing, neither the chosen reader nor a
    // connected card.
    if (context_)
      return S_OK;
    PcscContext context = 0;
    std::uint32_t rc = api_->EstablishContext(context);
    if (rc != pcsc::kSuccess)
      throw PcscFailure(rc, ReaderText());
    context_ = context;
    try {
      reader_ = ChooseReader();
    } catch (...) {
      // Without this the terminal would count as open although the call failed. If Fail has
      // already dropped the context, it does nothing.
      DropContext();
      throw;
    }
    return S_OK;
  });
}

HRESULT PcscTerminal::CloseCT() {
  SetErrorInfo(0, nullptr);
  // Before DropContext, which would leave the card without a reset. On a closed terminal both
  // calls do nothing.
  DropCard(pcsc::kResetCardDisposition);
  DropContext();
  return S_OK;
}

HRESULT PcscTerminal::RequestICC() {
  return Guarded(IID_IZEVCardTerminal, [&] {
    RequireOpen();
    // A fresh connection each time, so the card starts from its reset state.
    DropCard(pcsc::kResetCardDisposition);
    std::uint32_t outcome = pcsc::kSuccess;
    std::string reader = WaitForCard(outcome);
    // With a wait time of 0 nothing was waited for, so the user is told that no card is inserted
    // and not that time ran out. A cancelled wait keeps its own code.
    if (reader.empty())
      Fail(outcome == pcsc::kTimeout && waitSeconds_ == 0 ? pcsc::kNoSmartcard : outcome);
    Connect(reader);
    return S_OK;
  });
}

// Keeps the context, so the terminal stays open and RequestICC can wait for the next card; without
// a card it just succeeds.
HRESULT PcscTerminal::EjectICC() {
  SetErrorInfo(0, nullptr);
  DropCard(pcsc::kUnpowerCard);
  return S_OK;
}

crypto::SecureBytes PcscTerminal::CardCommand(const crypto::SecureBytes& command) {
  RequireCardReady();
  return Exchange(command);
}

HRESULT PcscTerminal::SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3, LONG* pnSW) {
  return Guarded(IID_IZEVCardTerminalPinPad, [&] {
    if (!pnSW)
      return E_POINTER;
    *pnSW = 0;
    crypto::SecureBytes bytes = siblings::ParseHex(sHexCommandTemplate, OLESTR("Die Kommandovorlage"));
    KeypadRequest request =
        KeypadRequest::FromVerifyTemplate(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), n1, n2, n3);
    RequireCardReady();
    // Asked after RequireCardReady, so a reader not yet queried is asked through the card's
    // connection.
    if (!Features().CanVerify())
      throw TerminalFailure{E_NOTIMPL,
                            OLESTR("Der Chipkartenleser hat keine Tastatur für die sichere PIN-Eingabe.")};
    *pnSW = EnterOnKeypad(request);
    return S_OK;
  });
}

HRESULT PcscTerminal::HasPinPad(VARIANT_BOOL* pf) {
  if (!pf)
    return E_POINTER;
  SetErrorInfo(0, nullptr);
  *pf = Features().CanVerify() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT PcscTerminal::Prepare(LONG nFlags, LONG* pnResult) {
  return Guarded(IID_IZEVCardTerminalPrepare, [&] {
    if (pnResult)
      *pnResult = 0;
    RequireOpen();
    // A connected card needs no waiting, and its connection is left untouched.
    if (card_)
      return S_OK;
    // Listed first, so a missing reader fails at once with the text that fits: none attached, or
    // the named one not found.
    std::vector<std::string> readers = Readers();
    if (!configuredReader_.empty() &&
        std::find(readers.begin(), readers.end(), configuredReader_) == readers.end())
      Fail(pcsc::kUnknownReader);
    std::uint32_t outcome = pcsc::kSuccess;
    // Only detects the card; RequestICC still has to connect it. Time-out and cancellation both
    // give S_FALSE, while other errors are thrown.
    return WaitForCard(outcome).empty() ? S_FALSE : S_OK;
  });
}

HRESULT PcscTerminal::ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) {
  return Guarded(IID_IZEVCardTerminalControl, [&] {
    if (!pnSW)
      return E_POINTER;
    *pnSW = 0;
    crypto::SecureBytes bytes = siblings::ParseHex(sHexCommand, OLESTR("Das Leserkommando"));
    KeypadRequest request =
        KeypadRequest::FromReaderCommand(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    RequireCardReady();
    // The request decides which feature is needed: changing a PIN and verifying one are separate
    // abilities of a reader.
    bool possible =
        request.kind == KeypadRequest::Kind::Modify ? Features().CanModify() : Features().CanVerify();
    if (!possible)
      throw TerminalFailure{E_NOTIMPL,
                            OLESTR("Der Chipkartenleser hat keine Tastatur für die sichere PIN-Eingabe.")};
    *pnSW = EnterOnKeypad(request);
    return S_OK;
  });
}

} // namespace zev::banking
