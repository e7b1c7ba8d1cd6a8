// A PcscApi that passes every call on to another one and, while recording, keeps the card calls
// (context, connect, transmit, control, disconnect) in memory, labelled with the module call they
// belong to, for RawReplay. Reader lookups and waits are passed on and only counted: a client
// that knows its reader and card needs none of them.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "RawReplay.h"
#include "terminals/pcsc/PcscApi.h"

namespace zev::bench {

class PcscRecorder final : public banking::PcscApi {
public:
  explicit PcscRecorder(std::shared_ptr<banking::PcscApi> inner) : inner_(std::move(inner)) {}

  // Starts a new script; steps from now on are labelled operation.
  void Record(PcscScript* script) { script_ = script; }
  void SetOperation(std::string operation) { operation_ = std::move(operation); }
  // Calls recorded scripts leave out (reader lookups, waits, direct connections to the reader).
  long Skipped() const { return skipped_; }

  std::uint32_t EstablishContext(banking::PcscContext& context) override;
  std::uint32_t ReleaseContext(banking::PcscContext context) override;
  std::uint32_t ListReaders(banking::PcscContext context, std::vector<std::string>& readers) override;
  std::uint32_t GetStatusChange(banking::PcscContext context, std::uint32_t timeoutMs,
                                std::vector<banking::ReaderState>& states) override;
  std::uint32_t Connect(banking::PcscContext context, const std::string& reader,
                        std::uint32_t preferredProtocols, banking::PcscHandle& card,
                        std::uint32_t& protocol) override;
  std::uint32_t ConnectDirect(banking::PcscContext context, const std::string& reader,
                              banking::PcscHandle& handle) override;
  std::uint32_t Disconnect(banking::PcscHandle card, std::uint32_t disposition) override;
  std::uint32_t Transmit(banking::PcscHandle card, std::uint32_t protocol, const std::uint8_t* command,
                         std::size_t size, std::vector<std::uint8_t>& answer) override;
  std::uint32_t Control(banking::PcscHandle card, std::uint32_t code, const std::uint8_t* in,
                        std::size_t size, std::vector<std::uint8_t>& out) override;

private:
  void Add(PcscStep step);
  void Skip();

  std::shared_ptr<banking::PcscApi> inner_;
  PcscScript* script_ = nullptr;
  std::string operation_;
  std::set<banking::PcscHandle> cards_;
  long skipped_ = 0;
};

} // namespace zev::bench
