/*
 * Simulates a card terminal with an optional keypad behind COM interfaces. InsertCard and its
 * relatives fill the slot, and state_ records how far the host has come: OpenCT, then RequestICC,
 * before a command can reach the card. Plain commands enter through CardCommand, where injected
 * faults may answer instead; PIN commands enter through SecureVerify or ExecuteReaderCommand, take
 * their PINs in EnterOnKeypad and skip the faults. Both ways meet in Exchange and TransmitTraced.
 * Keypad entries come from a queue, with the console as a possible fallback.
 */
#include "terminals/sim/SimulatedTerminal.h"

#include <algorithm>
#include <array>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "base/OleString.h"
#include "sim/CardImage.h"
#include "terminals/common/HexText.h"
#include "terminals/common/KeypadRequest.h"
#include "terminals/common/TransportExchange.h"
#include "terminals/sim/ConsoleKeypad.h"
#include "terminals/sim/SimulatedTerminalServer.h"

namespace zev::sim {

namespace {

using siblings::AllocBstr;
using siblings::FromUtf8;
using siblings::ToUtf8;

constexpr const OLECHAR* kTerminalId = OLESTR("ZEVSim");
using siblings::KeypadRequest;

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (char byte : text) {
    auto c = static_cast<std::uint8_t>(byte);
    // Values below 0x80 stay one byte; the others become two: 0xE4 gives 0xC3 0xA4.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "0" to "3600", the seconds to wait for another holder of a card image.
long WaitSeconds(OleStringView value) {
  constexpr long kMaxWait = 3600;
  long seconds = 0;
  for (OLECHAR c : value) {
    // The test against kMaxWait before the multiplication keeps seconds from overflowing on long
    // input: the largest value it can reach is 36009. "36000" passes the loop and fails the check
    // after it; leading zeros are allowed.
    if (c < '0' || c > '9' || seconds > kMaxWait)
      throw siblings::TerminalFailure{E_INVALIDARG,
                                      OLESTR("CardImageWait erwartet Sekunden von 0 bis 3600.")};
    seconds = seconds * 10 + (c - '0');
  }
  if (value.empty() || seconds > kMaxWait)
    throw siblings::TerminalFailure{E_INVALIDARG, OLESTR("CardImageWait erwartet Sekunden von 0 bis 3600.")};
  return seconds;
}

} // namespace

SimulatedTerminal::SimulatedTerminal() : ServerLockHolder(&SimulatedTerminalServer().Lock()) {}

SimulatedTerminal::~SimulatedTerminal() = default;

ComPtr<SimulatedTerminal> SimulatedTerminal::Create() {
  return ComPtr<SimulatedTerminal>::Attach(new SimulatedTerminal());
}

// A change of card takes the terminal back from ready to open, so the host must call RequestICC
// before it can use the new card. An open or closed terminal stays as it is. cardImage_ is cleared
// since this card need not come from a file.
void SimulatedTerminal::InsertCard(std::unique_ptr<VirtualCard> card) {
  card_ = std::move(card);
  cardImage_.clear();
  if (state_ == zevCTICCReady)
    state_ = zevCTOpen;
}

void SimulatedTerminal::InsertCardImage(const std::string& path) {
  // If OpenCardImage throws, InsertCard is not reached and the previous card stays in the slot
  // with its path.
  InsertCard(OpenCardImage(path, BuiltInCardKinds(), imageWait_));
  // Set after InsertCard, which clears it.
  cardImage_ = path;
}

void SimulatedTerminal::RemoveCard() {
  InsertCard(nullptr);
}

// Entries are used up in the order they were queued. A PIN change that takes both PINs needs the
// old one queued before the new one.
void SimulatedTerminal::QueueKeypadPin(std::string_view pin) {
  keypad_.push_back(KeypadEntry{EntryKind::Pin, crypto::SecureString(pin)});
}

void SimulatedTerminal::QueueKeypadTimeout() {
  keypad_.push_back(KeypadEntry{EntryKind::Timeout, {}});
}

void SimulatedTerminal::QueueKeypadCancel() {
  keypad_.push_back(KeypadEntry{EntryKind::Cancel, {}});
}

void SimulatedTerminal::SetTrace(std::ostream* out) {
  trace_.SetStream(out);
}

void SimulatedTerminal::SetTraceFile(const std::string& path) {
  trace_.SetFile(path);
}

// n counts calls of CardCommand from now on: with 1 the next call fails, with 3 the third. The
// fault is used up when it strikes, and the card does not see that command.
void SimulatedTerminal::FailCommand(unsigned n, HRESULT hr, OleString description) {
  faults_.push_back(InjectedFault{n, hr, std::move(description), false, 0});
}

// Counted as in FailCommand, but the command succeeds with sw as its whole answer.
void SimulatedTerminal::AnswerCommand(unsigned n, LONG sw) {
  faults_.push_back(InjectedFault{n, S_OK, {}, true, sw});
}

HRESULT SimulatedTerminal::get_CardTerminalID(BSTR* psID) {
  return Guarded(IID_IZEVCardTerminal, [&] {
    if (!psID)
      return E_POINTER;
    *psID = AllocBstr(kTerminalId);
    return S_OK;
  });
}

OleString SimulatedTerminal::Parameter(OleStringView name) const {
  if (name == OLESTR("CardImage"))
    return FromUtf8(cardImage_);
  if (name == OLESTR("CardImageWait"))
    return FromUtf8(std::to_string(imageWait_.count()));
  if (name == OLESTR("PinPad"))
    return hasPinPad_ ? OLESTR("1") : OLESTR("0");
  if (name == OLESTR("PrepareCancels"))
    return prepareCancels_ ? OLESTR("1") : OLESTR("0");
  if (name == OLESTR("KeypadConsole"))
    return keypadConsole_ ? OLESTR("1") : OLESTR("0");
  // Can be set but reads back as empty, without an error, unlike the keypad parameters below.
  if (name == OLESTR("Trace"))
    return {};
  if (name == OLESTR("KeypadPIN") || name == OLESTR("KeypadTimeout") || name == OLESTR("KeypadCancel"))
    throw Failure{E_INVALIDARG, OLESTR("Der Parameter kann nur gesetzt werden: ") + OleString(name)};
  throw Failure{E_INVALIDARG, OLESTR("Unbekannter Parameter: ") + OleString(name)};
}

void SimulatedTerminal::SetParameter(OleStringView name, OleStringView value) {
  // Throws before it assigns, so a bad value leaves the old setting in place.
  auto flag = [&](bool& target) {
    if (value != OLESTR("0") && value != OLESTR("1"))
      throw Failure{E_INVALIDARG, OleString(name) + OLESTR(" erwartet \"0\" oder \"1\".")};
    target = value == OLESTR("1");
  };
  if (name == OLESTR("CardImage")) {
    // An empty path takes the card out.
    if (value.empty()) {
      RemoveCard();
      return;
    }
    try {
      InsertCardImage(ToUtf8(value));
    } catch (const CardImageInUse& e) {
      // Names the program that holds the image only if the holder is known. The separate code lets
      // the host tell a card in use from an image that cannot be opened.
      OleString text = OLESTR("Die Chipkarte wird von einem anderen Programm benutzt: ") + OleString(value);
      if (!e.Holder().empty())
        text += OLESTR(" (") + FromUtf8(e.Holder()) + OLESTR(")");
      throw Failure{kSimCardInUse, text};
    } catch (const std::runtime_error& e) {
      throw Failure{E_FAIL, OLESTR("Das Kartenabbild kann nicht geöffnet werden: ") + FromUtf8(e.what())};
    }
  } else if (name == OLESTR("CardImageWait")) {
    // Used by the next InsertCardImage, so it must be set before CardImage to have an effect on
    // it.
    imageWait_ = std::chrono::seconds(WaitSeconds(value));
  } else if (name == OLESTR("PinPad")) {
    flag(hasPinPad_);
  } else if (name == OLESTR("PrepareCancels")) {
    flag(prepareCancels_);
  } else if (name == OLESTR("KeypadConsole")) {
    flag(keypadConsole_);
  } else if (name == OLESTR("KeypadPIN")) {
    crypto::SecureString pin;
    for (OLECHAR c : value) {
      // Each character up to 0xFF becomes one byte of the PIN. Letters are queued too; it is
      // EnterOnKeypad that checks for digits, once a command uses the entry. An empty value is
      // queued and later counts as a cancel.
      if (c > 0xFF)
        throw Failure{E_INVALIDARG, OLESTR("Die PIN enthält ein Zeichen, das der Leser nicht kennt.")};
      pin += static_cast<char>(c);
    }
    keypad_.push_back(KeypadEntry{EntryKind::Pin, std::move(pin)});
  } else if (name == OLESTR("KeypadTimeout")) {
    QueueKeypadTimeout();
  } else if (name == OLESTR("KeypadCancel")) {
    QueueKeypadCancel();
  } else if (name == OLESTR("Trace")) {
    try {
      SetTraceFile(ToUtf8(value));
    } catch (const std::runtime_error&) {
      throw Failure{E_FAIL, OLESTR("Die Protokolldatei kann nicht geöffnet werden: ") + OleString(value)};
    }
  } else {
    throw Failure{E_INVALIDARG, OLESTR("Unbekannter Parameter: ") + OleString(name)};
  }
}

HRESULT SimulatedTerminal::get_State(ZEVCardTerminalStates* pState) {
  if (!pState)
    return E_POINTER;
  // Clears the thread's COM error object, so that a caller does not find the text of an earlier
  // failure after this success.
  SetErrorInfo(0, nullptr);
  *pState = state_;
  return S_OK;
}

HRESULT SimulatedTerminal::OpenCT() {
  SetErrorInfo(0, nullptr);
  // A terminal that is already open or ready keeps its state, so a repeated call does not cost the
  // host its card.
  if (state_ == zevCTClosed)
    state_ = zevCTOpen;
  return S_OK;
}

HRESULT SimulatedTerminal::CloseCT() {
  SetErrorInfo(0, nullptr);
  // The card stays in the slot; after OpenCT and RequestICC it can be used again.
  state_ = zevCTClosed;
  return S_OK;
}

HRESULT SimulatedTerminal::RequestICC() {
  return Guarded(IID_IZEVCardTerminal, [&] {
    if (state_ == zevCTClosed)
      throw Failure{E_UNEXPECTED, OLESTR("Der Chipkartenleser ist nicht geöffnet.")};
    if (!card_)
      throw Failure{kSimNoCard, OLESTR("Keine Chipkarte im Leser.")};
    // Each request resets the card, even when it was already ready.
    card_->Reset();
    state_ = zevCTICCReady;
    return S_OK;
  });
}

HRESULT SimulatedTerminal::EjectICC() {
  SetErrorInfo(0, nullptr);
  // Only the readiness ends: card_ stays, and the next RequestICC finds the same card.
  if (state_ == zevCTICCReady)
    state_ = zevCTOpen;
  return S_OK;
}

// The tests run from the outermost cause inwards, so the message names the first step the host has
// to take: open the terminal, insert a card, then request it.
void SimulatedTerminal::RequireCardReady() const {
  if (state_ == zevCTClosed)
    throw Failure{E_UNEXPECTED, OLESTR("Der Chipkartenleser ist nicht geöffnet.")};
  if (!card_)
    throw Failure{kSimNoCard, OLESTR("Keine Chipkarte im Leser.")};
  if (state_ != zevCTICCReady)
    throw Failure{E_UNEXPECTED, OLESTR("Die Chipkarte wurde noch nicht angefordert (RequestICC).")};
}

void SimulatedTerminal::RequirePinPad() const {
  if (!hasPinPad_)
    throw Failure{E_NOTIMPL, OLESTR("Der Chipkartenleser hat keine Tastatur.")};
}

void SimulatedTerminal::TraceLine(std::string_view line) {
  trace_.Line(line);
}

// Sends one command and records both directions in the trace. The card works on ordinary byte
// vectors, so both copies are cleansed right after use, as the command may hold a PIN.
crypto::SecureBytes SimulatedTerminal::TransmitTraced(const crypto::SecureBytes& command) {
  trace_.Command(command);
  Bytes plain(command.begin(), command.end());
  Bytes raw = card_->Transmit(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  crypto::SecureBytes answer(raw.begin(), raw.end());
  OPENSSL_cleanse(raw.data(), raw.size());
  trace_.Answer(answer);
  // Asked after the answer is traced: the card may have answered properly, yet the host gets an
  // error because the card's new state did not reach its image file.
  const VirtualCard::StoreFailure notStored = card_->TakeStoreFailure();
  if (!notStored.reason.empty())
    throw Failure{notStored.diskFull ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : E_ACCESSDENIED,
                  OLESTR("Das Kartenabbild kann nicht gespeichert werden: ") + FromUtf8(notStored.reason)};
  // A response has at least the two bytes of the status word; the callers rely on them.
  if (answer.size() < 2)
    throw Failure{E_FAIL, OLESTR("Die Chipkarte hat nicht geantwortet.")};
  return answer;
}

crypto::SecureBytes SimulatedTerminal::Exchange(const crypto::SecureBytes& command) {
  // TransportExchange gets TransmitTraced as its way to the card, so what it sends is traced and
  // checked there.
  return siblings::TransportExchange(command,
                                     [this](const crypto::SecureBytes& c) { return TransmitTraced(c); });
}

SimulatedTerminal::KeypadEntry SimulatedTerminal::NextKeypadEntry(std::string_view what) {
  // Queued entries come before the console. With neither, the simulated user does nothing, which
  // is a time-out; a missing terminal counts the same.
  if (keypad_.empty()) {
    if (!keypadConsole_)
      return KeypadEntry{EntryKind::Timeout, {}};
    ConsoleKeypad::Entry typed = ConsoleKeypad::Read(what);
    if (typed.outcome == ConsoleKeypad::Outcome::NoTerminal)
      return KeypadEntry{EntryKind::Timeout, {}};
    if (typed.outcome == ConsoleKeypad::Outcome::Cancelled)
      return KeypadEntry{EntryKind::Cancel, {}};
    return KeypadEntry{EntryKind::Pin, std::move(typed.pin)};
  }
  KeypadEntry entry = std::move(keypad_.front());
  keypad_.pop_front();
  // Enter without digits cancels, just as it does in ConsoleKeypad.
  if (entry.kind == EntryKind::Pin && entry.pin.empty())
    entry.kind = EntryKind::Cancel;
  return entry;
}

crypto::SecureBytes SimulatedTerminal::CardCommand(const crypto::SecureBytes& command) {
  // Every call counts for every pending fault, also one that then fails because no card is ready.
  for (auto& fault : faults_)
    --fault.remaining;
  auto due =
      std::find_if(faults_.begin(), faults_.end(), [](const InjectedFault& f) { return f.remaining == 0; });
  if (due != faults_.end()) {
    // Moved out before erase, which destroys the element.
    InjectedFault fault = std::move(*due);
    faults_.erase(due);
    trace_.Command(command);
    if (!fault.answersStatusWord)
      throw Failure{fault.hr, fault.description};
    // The high byte goes first: an sw of 0x6300 is answered as 63 00.
    crypto::SecureBytes answer{static_cast<std::uint8_t>(fault.sw >> 8), static_cast<std::uint8_t>(fault.sw)};
    trace_.Answer(answer);
    return answer;
  }
  RequireCardReady();
  return Exchange(command);
}

HRESULT SimulatedTerminal::SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3, LONG* pnSW) {
  return Guarded(IID_IZEVCardTerminalPinPad, [&] {
    if (!pnSW)
      return E_POINTER;
    *pnSW = 0;
    // The order of the checks keeps queued entries: a missing keypad, a bad template or a card
    // that is not ready fails before EnterOnKeypad takes anything from the queue.
    RequirePinPad();
    crypto::SecureBytes bytes = siblings::ParseHex(sHexCommandTemplate, OLESTR("Die Kommandovorlage"));
    KeypadRequest request =
        KeypadRequest::FromVerifyTemplate(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), n1, n2, n3);
    RequireCardReady();
    *pnSW = EnterOnKeypad(request);
    return S_OK;
  });
}

HRESULT SimulatedTerminal::HasPinPad(VARIANT_BOOL* pf) {
  if (!pf)
    return E_POINTER;
  SetErrorInfo(0, nullptr);
  *pf = hasPinPad_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT SimulatedTerminal::Prepare(LONG nFlags, LONG* pnResult) {
  SetErrorInfo(0, nullptr);
  // pnResult is optional here, unlike the output pointers of the other methods.
  if (pnResult)
    *pnResult = 0;
  // A cancel is S_FALSE, which SUCCEEDED accepts, so callers must compare with S_OK. An empty slot
  // gives the same result as the PrepareCancels setting.
  return prepareCancels_ || !card_ ? S_FALSE : S_OK;
}

// Runs like SecureVerify, except that the whole request, display text included, comes from the
// reader command.
HRESULT SimulatedTerminal::ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) {
  return Guarded(IID_IZEVCardTerminalControl, [&] {
    if (!pnSW)
      return E_POINTER;
    *pnSW = 0;
    RequirePinPad();
    crypto::SecureBytes bytes = siblings::ParseHex(sHexCommand, OLESTR("Das Leserkommando"));
    KeypadRequest request =
        KeypadRequest::FromReaderCommand(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    RequireCardReady();
    // There is no display, so its text goes to the trace, converted from Latin-1 to UTF-8.
    if (!request.displayText.empty())
      TraceLine("display: " + Latin1ToUtf8(request.displayText));
    *pnSW = EnterOnKeypad(request);
    return S_OK;
  });
}

// The entries one after another (stopping at the first without a PIN), then the command with them.
LONG SimulatedTerminal::EnterOnKeypad(const KeypadRequest& request) {
  const std::size_t count = request.PinsEntered();
  std::vector<crypto::SecureString> pins;
  for (std::size_t i = 0; i < count; ++i) {
    KeypadEntry entry = NextKeypadEntry(count == 1 ? "PIN" : i == 0 ? "bisherige PIN" : "neue PIN");
    // Returned as a result, not thrown: the host sees a time-out or cancel in *pnSW with S_OK.
    // Entries taken before this one are lost, and nothing goes to the card.
    if (entry.kind != EntryKind::Pin)
      return entry.kind == EntryKind::Timeout ? kZevPinEntryTimeout : kZevPinEntryCancelled;
    pins.push_back(std::move(entry.pin));
  }
  // All entries are collected before the first is checked, so a PIN of the wrong form still uses
  // up the others. The failure is thrown before Exchange, so the card does not see the command.
  for (const auto& pin : pins) {
    switch (request.Check(pin)) {
    case KeypadRequest::Fit::Fits:
      break;
    case KeypadRequest::Fit::TooShort:
      throw Failure{E_INVALIDARG, OLESTR("Die PIN ist zu kurz für das Kommando.")};
    case KeypadRequest::Fit::TooLong:
      throw Failure{E_INVALIDARG, OLESTR("Die PIN ist zu lang für das Kommando.")};
    case KeypadRequest::Fit::NotDigits:
      throw Failure{E_INVALIDARG, OLESTR("Die PIN enthält andere Zeichen als Ziffern.")};
    }
  }
  // The host gets only the status word; other response data is dropped.
  return siblings::StatusWordOf(Exchange(request.CommandWith(pins)));
}

} // namespace zev::sim
