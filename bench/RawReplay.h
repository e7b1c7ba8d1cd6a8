// The card calls of a recorded session, played again straight on pcsc-lite: the baseline of what
// the same traffic costs without the module and its terminal around it. Plain standard types
// only, as PcscApi.h: pcsc-lite's headers stay in RawReplay.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zev::bench {

struct PcscStep {
  enum class Call { kEstablishContext, kReleaseContext, kConnect, kDisconnect, kTransmit, kControl };
  Call call;
  std::string operation;           // the module call it belongs to
  std::uintptr_t handle = 0;       // the context or card handle of the recorded session
  std::string reader;              // kConnect
  std::uint32_t value = 0;         // preferred protocols, disposition, protocol or control code
  std::vector<std::uint8_t> bytes; // command or control input; may hold a PIN, wiped on destruction
  std::uint16_t statusWord = 0;    // kTransmit: the last two bytes of the recorded answer
};

// Owns recorded steps; their bytes are wiped when it goes.
struct PcscScript {
  std::vector<PcscStep> steps;
  PcscScript() = default;
  PcscScript(const PcscScript&) = delete;
  PcscScript& operator=(const PcscScript&) = delete;
  ~PcscScript();
};

// Time in seconds per operation, in the order operations first appear in the script.
struct OperationTimes {
  std::vector<std::string> operations;
  std::vector<double> seconds;
  void Add(const std::string& operation, double spent);
  double Total() const;
};

// Plays recorded steps with pcsc-lite (SCardConnect exclusive with the recorded protocols,
// SCardTransmit of the recorded bytes, ...). Like the terminal, it holds a context of its own for
// steps recorded after the terminal had opened its context.
class RawReplay {
public:
  RawReplay();
  ~RawReplay();
  RawReplay(const RawReplay&) = delete;
  RawReplay& operator=(const RawReplay&) = delete;

  // Every step once. False, with a message, when a call fails or the card answers with another
  // status word than it did in the recorded session.
  bool Play(const PcscScript& script, OperationTimes& times, std::string& error);

private:
  std::uintptr_t context_ = 0;
};

} // namespace zev::bench
