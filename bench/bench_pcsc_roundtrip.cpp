// One command to a served card and back through pcscd, against a call that goes to pcscd and back
// without reaching the reader (SCardStatus on the same card handle), run side by side on each
// reader named. What is left over is the reader's own cost: for a virtual reader, its channel to
// the card side. Run under tests/e2e/run-e2e.sh, which serves a card (see README.md).
//   bench_pcsc_roundtrip [ROUNDS [READER...]]      readers default to ZEV_E2E_READER
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// SELECT of the master file: every card kind answers it without a PIN and without changing state.
const BYTE kSelectMasterFile[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
constexpr int kCallsPerRound = 20;

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread Of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// Milliseconds of one call, or a negative value when it failed.
template <typename Call> double Timed(Call call) {
  auto start = Clock::now();
  bool good = call();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return good ? ms : -1;
}

// False when a call failed; both vectors get one figure per call.
bool Measure(SCARDHANDLE card, DWORD protocol, int rounds, std::vector<double>& transmit,
             std::vector<double>& status) {
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  auto transmitOnce = [&] {
    BYTE answer[258];
    DWORD length = sizeof answer;
    return SCardTransmit(card, pci, kSelectMasterFile, sizeof kSelectMasterFile, nullptr, answer, &length) ==
               SCARD_S_SUCCESS &&
           length >= 2;
  };
  auto statusOnce = [&] {
    char name[256];
    DWORD nameLength = sizeof name, state = 0, active = 0, atrLength = MAX_ATR_SIZE;
    BYTE atr[MAX_ATR_SIZE];
    return SCardStatus(card, name, &nameLength, &state, &active, atr, &atrLength) == SCARD_S_SUCCESS;
  };
  for (int round = 0; round < rounds; ++round) {
    // Which side goes first changes every round.
    for (int side = 0; side < 2; ++side) {
      bool transmitSide = (round + side) % 2 == 0;
      for (int i = 0; i < kCallsPerRound; ++i) {
        double ms = transmitSide ? Timed(transmitOnce) : Timed(statusOnce);
        if (ms < 0)
          return false;
        (transmitSide ? transmit : status).push_back(ms);
      }
    }
  }
  return true;
}

// The card side may still be connecting when the bench starts.
bool WaitForCard(SCARDCONTEXT context, const std::string& reader) {
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    LONG rc = SCardGetStatusChange(context, 500, &state, 1);
    if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT))
      return true;
    if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT))
      return false;
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  return false;
}

bool RunReader(SCARDCONTEXT context, const std::string& reader, int rounds) {
  if (!WaitForCard(context, reader)) {
    std::fprintf(stderr, "%s: no card\n", reader.c_str());
    return false;
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rc = SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rc != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "%s: SCardConnect: 0x%08lX\n", reader.c_str(), static_cast<unsigned long>(rc));
    return false;
  }
  std::vector<double> transmit, status;
  bool good = Measure(card, protocol, rounds, transmit, status);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  if (!good) {
    std::fprintf(stderr, "%s: a call failed\n", reader.c_str());
    return false;
  }
  Spread t = Of(transmit), s = Of(status);
  std::printf("%-24s %6zu  %7.3f %7.3f %7.3f   %7.3f %7.3f %7.3f   %7.1f\n", reader.c_str(), transmit.size(),
              t.min, t.median, t.max, s.min, s.median, s.max, t.median / s.median);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<std::string> readers(argv + std::min(argc, 2), argv + argc);
  if (readers.empty()) {
    const char* named = std::getenv("ZEV_E2E_READER");
    if (!named || !*named) {
      std::fprintf(stderr, "name a reader, or run under tests/e2e/run-e2e.sh (see bench/README.md)\n");
      return 2;
    }
    readers.emplace_back(named);
  }
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "no pcscd\n");
    return 1;
  }
  std::printf("%d rounds of %d calls per side; milliseconds per call\n", rounds, kCallsPerRound);
  std::printf("%-24s %6s  %23s   %23s   %7s\n", "reader", "calls", "SCardTransmit min/median/max",
              "SCardStatus min/median/max", "ratio");
  int status = 0;
  for (const std::string& reader : readers)
    if (!RunReader(context, reader, rounds))
      status = 1;
  SCardReleaseContext(context);
  return status;
}
