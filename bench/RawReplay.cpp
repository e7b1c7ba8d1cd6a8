// The raw side of bench_banking: nothing between the recorded bytes and pcsc-lite.
#include "RawReplay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <openssl/crypto.h>

namespace zev::bench {

PcscScript::~PcscScript() {
  // OPENSSL_cleanse rather than memset, which a compiler may drop for memory that is about to be
  // freed.
  for (PcscStep& step : steps)
    OPENSSL_cleanse(step.bytes.data(), step.bytes.size());
}

void OperationTimes::Add(const std::string& operation, double spent) {
  // The two vectors run in parallel: the index of a name is the index of its sum. Adding 0.2 and
  // then 0.3 for one operation leaves a single entry of 0.5, at the place where it first appeared.
  auto at = std::find(operations.begin(), operations.end(), operation);
  if (at == operations.end()) {
    operations.push_back(operation);
    seconds.push_back(spent);
  } else {
    seconds[at - operations.begin()] += spent;
  }
}

double OperationTimes::Total() const {
  double total = 0;
  for (double s : seconds)
    total += s;
  return total;
}

namespace {

std::string Code(const char* call, LONG rc) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: 0x%08lX", call, static_cast<unsigned long>(rc));
  return text;
}

} // namespace

RawReplay::RawReplay() {
  SCARDCONTEXT context = 0;
  // On failure context_ stays 0, which the destructor takes as nothing to release.
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS)
    context_ = static_cast<std::uintptr_t>(context);
}

RawReplay::~RawReplay() {
  if (context_)
    SCardReleaseContext(static_cast<SCARDCONTEXT>(context_));
}

bool RawReplay::Play(const PcscScript& script, OperationTimes& times, std::string& error) {
  using Clock = std::chrono::steady_clock;
  // Handles differ from run to run, so these maps lead from each recorded handle to the live one,
  // and from a recorded card to the protocol agreed on now.
  std::map<std::uintptr_t, SCARDCONTEXT> contexts;
  std::map<std::uintptr_t, SCARDHANDLE> cards;
  std::map<std::uintptr_t, DWORD> protocols;
  std::vector<BYTE> answer(MAX_BUFFER_SIZE_EXTENDED);
  // Turns false at the first failed call or differing status word and guards error from then on:
  // later steps still run, but the message names the first failure.
  bool good = true;
  for (const PcscStep& step : script.steps) {
    // The clock covers the whole switch, so the map lookups and the status word check count
    // towards the operation too.
    auto start = Clock::now();
    LONG rc = SCARD_S_SUCCESS;
    switch (step.call) {
    case PcscStep::Call::kEstablishContext:
      rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &contexts[step.handle]);
      break;
    case PcscStep::Call::kReleaseContext:
      rc = SCardReleaseContext(contexts[step.handle]);
      contexts.erase(step.handle);
      break;
    case PcscStep::Call::kConnect: {
      // The terminal holds one context at a time: the one the script opened, else the standing one.
      SCARDCONTEXT context =
          contexts.empty() ? static_cast<SCARDCONTEXT>(context_) : contexts.rbegin()->second;
      rc = SCardConnect(context, step.reader.c_str(), SCARD_SHARE_EXCLUSIVE, step.value, &cards[step.handle],
                        &protocols[step.handle]);
      break;
    }
    case PcscStep::Call::kDisconnect:
      rc = SCardDisconnect(cards[step.handle], step.value);
      cards.erase(step.handle);
      break;
    case PcscStep::Call::kTransmit: {
      if (protocols[step.handle] != step.value) {
        error = "the replay got another protocol than the session";
        return false;
      }
      // In and out: the room in answer before the call, the bytes received after it. It is set
      // anew for each step, or a short answer would shrink the room for the next one.
      DWORD length = static_cast<DWORD>(answer.size());
      rc = SCardTransmit(cards[step.handle], step.value == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                         step.bytes.data(), static_cast<DWORD>(step.bytes.size()), nullptr, answer.data(),
                         &length);
      // An answer under two bytes counts as 0, the value the recorder leaves for such an answer,
      // so two short answers agree.
      std::uint16_t sw =
          length >= 2 ? static_cast<std::uint16_t>(answer[length - 2] << 8 | answer[length - 1]) : 0;
      // Compared only when the call itself succeeded; a failed call is reported by its return code
      // after the switch.
      if (rc == SCARD_S_SUCCESS && sw != step.statusWord && good) {
        char text[96];
        std::snprintf(text, sizeof text, "%s: the card answered %04X, in the session %04X",
                      step.operation.c_str(), sw, step.statusWord);
        error = text;
        good = false;
      }
      break;
    }
    case PcscStep::Call::kControl: {
      // Only the return code of a control call is judged; its output is not compared with the
      // session.
      DWORD length = 0;
      rc = SCardControl(cards[step.handle], step.value, step.bytes.data(),
                        static_cast<DWORD>(step.bytes.size()), answer.data(),
                        static_cast<DWORD>(answer.size()), &length);
      break;
    }
    }
    times.Add(step.operation, std::chrono::duration<double>(Clock::now() - start).count());
    if (rc != SCARD_S_SUCCESS && good) {
      error = Code(step.operation.c_str(), rc);
      good = false;
    }
  }
  // Answers may hold data read from the card, and the buffer keeps what earlier, longer answers
  // left behind.
  OPENSSL_cleanse(answer.data(), answer.size());
  // Leave nothing open behind a failed step, so the next module session finds the card free.
  for (auto& [recorded, card] : cards)
    SCardDisconnect(card, SCARD_RESET_CARD);
  // Contexts go after the cards connected through them. Steps that disconnect or release erase
  // their entries, so a script that closes what it opens leaves both maps empty. The standing
  // context_ is in neither map and stays open for the next Play.
  for (auto& [recorded, context] : contexts)
    SCardReleaseContext(context);
  return good;
}

} // namespace zev::bench
