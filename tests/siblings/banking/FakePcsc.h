// A stand-in for pcscd: readers with or without a card, a card that answers from a script of
// expected commands, the control codes of part 10 with canned answers, and failures on demand.
// Every call is recorded so tests can check what reached the reader byte by byte.
#pragma once

#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zev/Hex.h>

#include "base/SecureString.h"
#include "terminals/pcsc/PcscApi.h"
#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::test {

using banking::PcscContext;
using banking::PcscHandle;
using banking::ReaderState;
using Bytes = std::vector<std::uint8_t>;

// Hex digits; spaces between groups are skipped.
inline Bytes HexBytes(std::string digits) {
  std::erase(digits, ' ');
  Bytes out;
  if (!hex::Decode(digits, std::back_inserter(out)))
    ADD_FAILURE() << "not whole bytes of hex: " << digits;
  return out;
}

// The same as the secure buffer the terminals pass commands and answers in.
inline crypto::SecureBytes SecureHex(const char* hex) {
  const Bytes bytes = HexBytes(hex);
  return crypto::SecureBytes(bytes.begin(), bytes.end());
}

class FakePcsc final : public banking::PcscApi {
public:
  struct Reader {
    std::string name;
    bool card = false;
  };
  struct Step {
    Bytes command;
    Bytes answer;
    std::uint32_t failure = banking::pcsc::kSuccess;
  };
  struct ControlCall {
    std::uint32_t code;
    Bytes in;
  };

  std::vector<Reader> readers;
  std::deque<Step> script;
  // Answers per control code; the feature request answers `features`.
  std::map<std::uint32_t, std::deque<Bytes>> controlAnswers;
  Bytes features;
  std::vector<ControlCall> controls;
  std::uint32_t connectFailure = banking::pcsc::kSuccess;
  std::uint32_t contextFailure = banking::pcsc::kSuccess;
  // A card inserted into this reader when a wait for a change runs (a user who inserts it late).
  std::string insertOnWait;
  std::vector<std::pair<PcscHandle, std::uint32_t>> disconnects;
  std::string connectedReader;
  int openContexts = 0;
  int directConnections = 0;
  int waits = 0;

  void Expect(const std::string& command, const std::string& answer) {
    script.push_back(Step{HexBytes(command), HexBytes(answer), banking::pcsc::kSuccess});
  }
  void ExpectFailure(const std::string& command, std::uint32_t failure) {
    script.push_back(Step{HexBytes(command), {}, failure});
  }
  Reader* Find(const std::string& name) {
    for (auto& r : readers)
      if (r.name == name)
        return &r;
    return nullptr;
  }

  std::uint32_t EstablishContext(PcscContext& context) override {
    if (contextFailure)
      return contextFailure;
    ++openContexts;
    context = 0x51;
    return 0;
  }
  std::uint32_t ReleaseContext(PcscContext) override {
    --openContexts;
    return 0;
  }
  std::uint32_t ListReaders(PcscContext, std::vector<std::string>& names) override {
    names.clear();
    for (const auto& r : readers)
      names.push_back(r.name);
    return names.empty() ? banking::pcsc::kNoReadersAvailable : 0;
  }
  std::uint32_t GetStatusChange(PcscContext, std::uint32_t timeoutMs,
                                std::vector<ReaderState>& states) override {
    if (timeoutMs > 0) {
      ++waits;
      if (Reader* r = Find(insertOnWait))
        r->card = true;
    }
    bool changed = false;
    for (auto& s : states) {
      Reader* r = Find(s.reader);
      if (!r)
        return banking::pcsc::kUnknownReader;
      s.eventState = r->card ? banking::pcsc::kStatePresent : banking::pcsc::kStateEmpty;
      if (s.eventState != (s.currentState & ~banking::pcsc::kStateChanged))
        changed = true;
    }
    // Like pcscd: nothing changes until the time-out.
    if (!changed)
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return changed ? 0 : banking::pcsc::kTimeout;
  }
  std::uint32_t Connect(PcscContext, const std::string& reader, std::uint32_t, PcscHandle& card,
                        std::uint32_t& protocol) override {
    if (connectFailure)
      return connectFailure;
    Reader* r = Find(reader);
    if (!r)
      return banking::pcsc::kUnknownReader;
    if (!r->card)
      return banking::pcsc::kNoSmartcard;
    connectedReader = reader;
    card = 0x77;
    protocol = banking::pcsc::kProtocolT1;
    return 0;
  }
  std::uint32_t ConnectDirect(PcscContext, const std::string& reader, PcscHandle& handle) override {
    if (!Find(reader))
      return banking::pcsc::kUnknownReader;
    ++directConnections;
    handle = 0x78;
    return 0;
  }
  std::uint32_t Disconnect(PcscHandle card, std::uint32_t disposition) override {
    disconnects.emplace_back(card, disposition);
    if (card != 0x78)
      connectedReader.clear();
    return 0;
  }
  std::uint32_t Transmit(PcscHandle, std::uint32_t, const std::uint8_t* command, std::size_t size,
                         Bytes& answer) override {
    Bytes sent(command, command + size);
    if (script.empty()) {
      ADD_FAILURE() << "unexpected command of " << size << " bytes";
      return banking::pcsc::kNotTransacted;
    }
    Step step = script.front();
    script.pop_front();
    EXPECT_EQ(sent, step.command);
    answer = step.answer;
    return step.failure;
  }
  std::uint32_t Control(PcscHandle, std::uint32_t code, const std::uint8_t* in, std::size_t size,
                        Bytes& out) override {
    if (code == banking::kGetFeatureRequest) {
      out = features;
      return features.empty() ? banking::pcsc::kNotTransacted : 0;
    }
    controls.push_back(ControlCall{code, Bytes(in, in + size)});
    auto& answers = controlAnswers[code];
    if (answers.empty())
      return banking::pcsc::kNotTransacted;
    out = answers.front();
    answers.pop_front();
    return 0;
  }
};

} // namespace zev::test
