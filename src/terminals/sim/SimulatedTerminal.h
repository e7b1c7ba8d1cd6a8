// A card terminal without hardware: a slot for a virtual card and a keypad whose entries are queued
// in advance. Hosts create it by ProgID "Sorvent.ZEVSimTerminal.1"; tests also use the C++ methods.
//
// States: zevCTClosed -> OpenCT -> zevCTOpen -> RequestICC (a card is in the slot; powers it on)
// -> zevCTICCReady. EjectICC powers the card off and leaves it in the slot (a re-authentication
// ejects and requests again); CloseCT does the same and closes. Inserting or removing a card while
// it is powered brings the terminal back to zevCTOpen.
//
// Parameters (put_CardTerminalParameter / get_CardTerminalParameter, exact names):
//   "CardImage"      put: path of a card image; inserts that card (empty value removes the card).
//                    get: the path of the inserted image, empty for none or a card given in C++.
//   "CardImageWait"  seconds (0 to 3600, default 5) that putting "CardImage" waits for another
//                    program to let go of the image before it fails with kSimCardInUse.
//   "PinPad"         "1" (default) the terminal has a keypad, "0" it has none.
//   "PrepareCancels" "1": Prepare answers S_FALSE as if the user cancelled; "0" (default).
//   "KeypadPIN"      put only: queues a keypad entry of these characters.
//   "KeypadTimeout"  put only, value ignored: queues an entry that runs into the time-out.
//   "KeypadCancel"   put only, value ignored: queues an entry the user ends without a PIN.
//   "KeypadConsole"  "1": with no entry queued, the keypad asks on the controlling terminal
//                    (ConsoleKeypad); an empty line or the end of input cancels, no terminal
//                    times out. "0" (default).
//   "Trace"          put: path of a file the APDU trace is appended to; empty stops the trace.
// Unknown names, and get of a put-only name, fail with E_INVALIDARG.
//
// Keypad entries are taken in the order they were queued. An empty queue behaves like a user who
// types nothing: the reader reports the time-out (nobody waits; the time-out happens at once),
// unless "KeypadConsole" lets a person type the entry.
//
// A card image is held (CardImageLock) while it is in the slot: a second terminal or program gets
// kSimCardInUse. A change the card cannot write back to its image fails the command with
// E_ACCESSDENIED and the reason (a read-only image, a folder without write permission), or
// HRESULT_FROM_WIN32(ERROR_DISK_FULL) when the disk is full; the image is then unchanged.
//
// SecureVerify(template, n1, n2, n3) and ExecuteReaderCommand are read by the keypad codec
// (terminals/common/KeypadRequest.h), the same that turns them into part 10 structures on the PC/SC
// terminal: a template or command it cannot express, and a PIN outside the digits it allows, are
// refused with E_INVALIDARG before anything reaches the card. The simulation never waits for the
// time-out; a modification takes two entries (the old and then the new PIN, no confirmation).
//   "002000900826FFFFFFFFFFFFFF", 7, 0, 0 sends 00 20 00 90 08 2L PP .. FF;
//   "00200090082020202020202020", 6, 0, 1 sends 00 20 00 90 08 and the PIN over the eight 0x20;
//   "00200003", 6, 0, 1 sends 00 20 00 03 Lc and the PIN;
//   "1A521801060E002400901020202020202020202020202020202020" sends 00 24 00 90 10, old PIN over the
//   first eight 0x20, new PIN over the second eight; the 39-byte command ending "520701060000240003"
//   sends 00 24 00 03 Lc old new. The display text of a reader command goes to the trace.
//
// ExecuteCommand, SecureVerify and ExecuteReaderCommand resolve the transport status words: 61xx
// fetches the rest with GET RESPONSE (the data are joined), 6Cxx sends the command again with
// Le = xx; the caller sees the final status word. SecureVerify and ExecuteReaderCommand report
// kZevPinEntryTimeout / kZevPinEntryCancelled for the reader's own outcomes.
//
// The APDU trace shows every command ("> ") and answer ("< ") in hex; the data of VERIFY (INS 20)
// and CHANGE REFERENCE DATA (INS 24) appear as asterisks. Buffers that carried a PIN are wiped.
//
// Failures come with error information (source "Sorvent.ZEVSimTerminal.1", German description):
//   no card in the slot                 kSimNoCard (SCARD_E_NO_SMARTCARD) "Keine Chipkarte im Leser."
//   terminal closed / card not requested E_UNEXPECTED
//   no keypad                           E_NOTIMPL
//   malformed hex or command            E_INVALIDARG
//   card image unreadable               E_FAIL
//   card image held by another program  kSimCardInUse "Die Chipkarte wird von einem anderen Programm benutzt:
//   ..." (with the holder, "zevsec (process 1234)", where its lock file names it)
//   card image cannot be written        E_ACCESSDENIED "Das Kartenabbild kann nicht gespeichert werden:
//   ..." (HRESULT_FROM_WIN32(ERROR_DISK_FULL) when the disk is full)
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zev/ComObject.h>
#include <zev/ComPtr.h>
#include <zev/ServerLock.h>
#include <zev/zevterminal.h>

#include "base/OleString.h"
#include "base/SecureString.h"
#include "sim/VirtualCard.h"
#include "terminals/common/ApduTrace.h"
#include "terminals/common/CardTerminalObject.h"
#include "terminals/common/TerminalFailure.h"

namespace zev::siblings {
class KeypadRequest;
}

namespace zev::sim {

inline constexpr HRESULT kSimNoCard = static_cast<HRESULT>(0x8010000C);
inline constexpr HRESULT kSimCardInUse = static_cast<HRESULT>(0x8010000B); // SCARD_E_SHARING_VIOLATION

// The server lock is the first base: it goes last, after every member.
class SimulatedTerminal final : private ServerLockHolder,
                                public siblings::CardTerminalObject<SimulatedTerminal> {
public:
  static ComPtr<SimulatedTerminal> Create();

  // The slot. InsertCardImage throws std::runtime_error when the image cannot be opened.
  void InsertCard(std::unique_ptr<VirtualCard> card);
  void InsertCardImage(const std::string& path);
  void RemoveCard();
  bool HasCard() const noexcept { return card_ != nullptr; }

  // The keypad.
  void QueueKeypadPin(std::string_view pin);
  void QueueKeypadTimeout();
  void QueueKeypadCancel();
  std::size_t PendingKeypadEntries() const noexcept { return keypad_.size(); }
  void SetPinPad(bool present) noexcept { hasPinPad_ = present; }
  void SetPrepareCancels(bool cancels) noexcept { prepareCancels_ = cancels; }

  // The trace goes to one place at a time: a stream the caller keeps alive, or a file (appended;
  // throws std::runtime_error when it cannot be opened). Null / empty stops it.
  void SetTrace(std::ostream* out);
  void SetTraceFile(const std::string& path);

  // Fault injection: the n-th ExecuteCommand from now (1 = the next) fails with hr and the
  // description, or answers sw with no data, without reaching the card.
  void FailCommand(unsigned n, HRESULT hr, OleString description);
  void AnswerCommand(unsigned n, LONG sw);

  // IZEVCardTerminal
  HRESULT STDMETHODCALLTYPE get_CardTerminalID(BSTR* psID) override;
  HRESULT STDMETHODCALLTYPE get_State(ZEVCardTerminalStates* pState) override;
  HRESULT STDMETHODCALLTYPE OpenCT() override;
  HRESULT STDMETHODCALLTYPE CloseCT() override;
  HRESULT STDMETHODCALLTYPE RequestICC() override;
  HRESULT STDMETHODCALLTYPE EjectICC() override;

  // IZEVCardTerminalPinPad
  HRESULT STDMETHODCALLTYPE SecureVerify(BSTR sHexCommandTemplate, LONG n1, LONG n2, LONG n3,
                                         LONG* pnSW) override;
  HRESULT STDMETHODCALLTYPE HasPinPad(VARIANT_BOOL* pf) override;

  // IZEVCardTerminalPrepare
  HRESULT STDMETHODCALLTYPE Prepare(LONG nFlags, LONG* pnResult) override;

  // IZEVCardTerminalControl
  HRESULT STDMETHODCALLTYPE ExecuteReaderCommand(BSTR sHexCommand, LONG* pnSW) override;

private:
  friend class siblings::CardTerminalObject<SimulatedTerminal>;
  static constexpr const OLECHAR* kSource = OLESTR("Sorvent.ZEVSimTerminal.1");

  enum class EntryKind { Pin, Timeout, Cancel };
  struct KeypadEntry {
    EntryKind kind;
    crypto::SecureString pin;
  };
  struct InjectedFault {
    unsigned remaining;
    HRESULT hr;
    OleString description;
    bool answersStatusWord;
    LONG sw;
  };
  // What every COM method of this class throws inside; turned into error information at the end.
  using Failure = siblings::TerminalFailure;

  SimulatedTerminal();
  ~SimulatedTerminal() override;

  void RequireCardReady() const;
  void RequirePinPad() const;
  // Sends one command to the card, resolving 61xx and 6Cxx; returns data + final SW1 SW2.
  crypto::SecureBytes Exchange(const crypto::SecureBytes& command);
  crypto::SecureBytes TransmitTraced(const crypto::SecureBytes& command);
  // ExecuteCommand's exchange: an injected fault when one is due, else the card's answer.
  crypto::SecureBytes CardCommand(const crypto::SecureBytes& command);
  // what names the entry on the console keypad.
  KeypadEntry NextKeypadEntry(std::string_view what);
  LONG EnterOnKeypad(const siblings::KeypadRequest& request);
  void TraceLine(std::string_view line);
  void SetParameter(OleStringView name, OleStringView value);
  OleString Parameter(OleStringView name) const;

  ZEVCardTerminalStates state_ = zevCTClosed;
  std::unique_ptr<VirtualCard> card_;
  std::string cardImage_;
  std::chrono::seconds imageWait_ = kDefaultImageWait;
  std::deque<KeypadEntry> keypad_;
  bool hasPinPad_ = true;
  bool prepareCancels_ = false;
  bool keypadConsole_ = false;
  std::vector<InjectedFault> faults_;
  siblings::ApduTrace trace_;
};

} // namespace zev::sim
