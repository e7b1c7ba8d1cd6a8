// Through pcscd and the vpcd reader: the Orlanet card that `zevsim serve` offers answers the
// selection and the read of its identification exactly as the image itself does.
// The harness (run-e2e.sh) starts both and passes the reader and the image in the environment.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <zev/Hex.h>

#include "sim/VirtualCard.h"

namespace {

using zev::sim::Bytes;

Bytes FromHex(const std::string& digits) {
  Bytes out;
  if (!zev::hex::Decode(digits, std::back_inserter(out)))
    ADD_FAILURE() << "not whole bytes of hex: " << digits;
  return out;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class PcscCardIdentificationTest : public ::testing::Test {
protected:
  void SetUp() override {
    reader = Env("ZEV_E2E_READER");
    image = Env("ZEV_E2E_IMAGE");
    ASSERT_FALSE(reader.empty()) << "run through run-e2e.sh";
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    if (card)
      SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (context)
      SCardReleaseContext(context);
  }

  // Waits, bounded, until the reader reports a card.
  bool WaitForCard(std::chrono::seconds limit) {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      LONG rc = SCardGetStatusChange(context, 250, &state, 1);
      if (rc == SCARD_S_SUCCESS) {
        if (state.dwEventState & SCARD_STATE_PRESENT)
          return true;
        state.dwCurrentState = state.dwEventState;
      } else if (rc == SCARD_E_UNKNOWN_READER) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } else if (rc != SCARD_E_TIMEOUT) {
        ADD_FAILURE() << "SCardGetStatusChange: " << pcsc_stringify_error(rc);
        return false;
      }
    }
    return false;
  }

  Bytes Transmit(const Bytes& command) {
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    Bytes answer(258);
    DWORD size = static_cast<DWORD>(answer.size());
    LONG rc = SCardTransmit(card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                            answer.data(), &size);
    EXPECT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
    answer.resize(rc == SCARD_S_SUCCESS ? size : 0);
    return answer;
  }

  std::string reader;
  std::string image;
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
};

TEST_F(PcscCardIdentificationTest, ReadsTheOrlanetIdentificationThroughTheRealStack) {
  ASSERT_TRUE(WaitForCard(std::chrono::seconds(20))) << "no card in " << reader;
  ASSERT_EQ(SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &card, &protocol),
            SCARD_S_SUCCESS);

  const std::vector<Bytes> commands = {
      FromHex("00A4040C09D27600006748420100"), // the Orlanet application
      FromHex("00A4000C023F00"),               // master file
      FromHex("00A4020C022F02"),               // card identification
      FromHex("00B000000C"),                   // its first 12 bytes
  };
  std::vector<Bytes> viaPcsc;
  for (const auto& command : commands)
    viaPcsc.push_back(Transmit(command));

  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(viaPcsc[i], FromHex("9000")) << "command " << i;
  ASSERT_EQ(viaPcsc[3].size(), 14u);
  EXPECT_EQ(viaPcsc[3][12], 0x90);
  EXPECT_EQ(viaPcsc[3][13], 0x00);

  // The same commands straight to a copy of the image (zevsim serve holds the image itself): the
  // stack must have passed every byte unchanged.
  const std::string copy = image + ".copy";
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  auto direct = zev::sim::OpenCardImage(copy);
  direct->Reset();
  for (std::size_t i = 0; i < commands.size(); ++i)
    EXPECT_EQ(direct->Transmit(commands[i]), viaPcsc[i]) << i;
}

} // namespace
