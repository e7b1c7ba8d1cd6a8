// The pcsc-lite driver of the virtual PIN-pad reader: one slot, whose card is the one `zevsim serve
// --pinpad` offers on the socket that DEVICENAME names. The card is present while that connection
// stands; each poll without one tries to connect. PIN entry is announced and forwarded as a class-2
// reader on the ccid driver does it; the keypad itself is on the card side.
extern "C" {
#include <PCSC/ifdhandler.h>
#include <PCSC/reader.h>
}

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "terminals/pinpad/PinpadChannel.h"

namespace {

using zev::sim::pinpad::Frame;
using zev::sim::pinpad::Message;

constexpr DWORD kClass2Magic = 0x330000;
constexpr DWORD kVerifyPinDirect = SCARD_CTL_CODE(kClass2Magic + FEATURE_VERIFY_PIN_DIRECT);
constexpr DWORD kModifyPinDirect = SCARD_CTL_CODE(kClass2Magic + FEATURE_MODIFY_PIN_DIRECT);
constexpr DWORD kPinProperties = SCARD_CTL_CODE(kClass2Magic + FEATURE_IFD_PIN_PROPERTIES);
constexpr DWORD kTlvProperties = SCARD_CTL_CODE(kClass2Magic + FEATURE_GET_TLV_PROPERTIES);
constexpr std::uint8_t kValidationKey = 0x02;
constexpr std::uint8_t kMinPin = 4;
constexpr std::uint8_t kMaxPin = 14;
constexpr int kCardWaitMs = 10000;
// The card side waits for the keypad up to the structure's time-out (255 s at most).
constexpr int kKeypadWaitMs = 300000;
constexpr std::size_t kMaxReaders = 16;
constexpr std::chrono::milliseconds kAbsentAfterLoss{1200};
// DEVICENAME is "unix:" and the socket's path; pcscd checks that a name without a colon exists,
// and the socket does not exist before `zevsim serve --pinpad` runs.
constexpr const char* kDevicePrefix = "unix:";

struct Reader {
  std::mutex lock;
  std::string path;
  int fd = -1;
  std::vector<std::uint8_t> atr;
  // A lost connection shows as no card for a while (longer than pcscd's poll), so that pcscd
  // sees the card of the next connection as a new card.
  std::chrono::steady_clock::time_point lostAt{};

  void Drop() {
    if (fd >= 0) {
      ::close(fd);
      lostAt = std::chrono::steady_clock::now();
    }
    fd = -1;
    atr.clear();
  }

  // A connection to the card side, checked as PinpadChannel.h says.
  bool Connect() {
    if (fd >= 0)
      return true;
    const std::optional<uid_t> owner = zev::sim::pinpad::TrustedFolderOwner(path);
    sockaddr_un address{};
    if (!owner || path.size() >= sizeof address.sun_path)
      return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
      return false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        zev::sim::pinpad::PeerUser(s) != owner) {
      ::close(s);
      return false;
    }
    fd = s;
    return true;
  }

  // Still connected: nothing to read but the end of the stream.
  bool Alive() {
    if (fd < 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      std::uint8_t byte;
      if ((p.revents & (POLLHUP | POLLERR)) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        Drop();
        return false;
      }
    }
    return true;
  }

  std::optional<Message> Ask(Frame type, const std::vector<std::uint8_t>& payload, int waitMs) {
    if (fd < 0 || !zev::sim::pinpad::SendFrame(fd, type, payload)) {
      Drop();
      return std::nullopt;
    }
    std::optional<Message> answer = zev::sim::pinpad::ReadFrame(fd, waitMs);
    if (!answer || (answer->type != Frame::Answer && answer->type != Frame::Refused)) {
      Drop();
      return std::nullopt;
    }
    return answer;
  }
};

std::array<Reader, kMaxReaders> readers;

Reader* ReaderOf(DWORD lun) {
  const DWORD index = lun >> 16;
  return index < kMaxReaders ? &readers[index] : nullptr;
}

RESPONSECODE CopyOut(const std::vector<std::uint8_t>& bytes, PUCHAR out, DWORD capacity, DWORD* length) {
  if (bytes.size() > capacity || (!out && !bytes.empty())) {
    *length = 0;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  *length = static_cast<DWORD>(bytes.size());
  return IFD_SUCCESS;
}

void PutTlv(std::vector<std::uint8_t>& out, std::uint8_t tag, std::uint32_t value, int bytes) {
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(bytes));
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> FeatureList() {
  std::vector<std::uint8_t> out;
  for (auto [tag, code] : {std::pair{FEATURE_VERIFY_PIN_DIRECT, kVerifyPinDirect},
                           std::pair{FEATURE_MODIFY_PIN_DIRECT, kModifyPinDirect},
                           std::pair{FEATURE_IFD_PIN_PROPERTIES, kPinProperties},
                           std::pair{FEATURE_GET_TLV_PROPERTIES, kTlvProperties}}) {
    out.push_back(static_cast<std::uint8_t>(tag));
    out.push_back(4);
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(code >> shift));
  }
  return out;
}

// wLcdLayout 0 (no display), bEntryValidationCondition (the validation key), bTimeOut2 0.
std::vector<std::uint8_t> PinProperties() {
  return {0x00, 0x00, kValidationKey, 0x00};
}

std::vector<std::uint8_t> TlvProperties() {
  std::vector<std::uint8_t> out;
  PutTlv(out, PCSCv2_PART10_PROPERTY_wLcdLayout, 0, 2);
  PutTlv(out, PCSCv2_PART10_PROPERTY_bEntryValidationCondition, kValidationKey, 1);
  PutTlv(out, PCSCv2_PART10_PROPERTY_bTimeOut2, 0, 1);
  PutTlv(out, PCSCv2_PART10_PROPERTY_bMinPINSize, kMinPin, 1);
  PutTlv(out, PCSCv2_PART10_PROPERTY_bMaxPINSize, kMaxPin, 1);
  PutTlv(out, PCSCv2_PART10_PROPERTY_bPPDUSupport, 0, 1);
  PutTlv(out, PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize, 0, 4);
  return out;
}

RESPONSECODE EnterPin(Reader& reader, Frame type, PUCHAR in, DWORD inLength, PUCHAR out, DWORD capacity,
                      LPDWORD returned) {
  if (!reader.Alive())
    return IFD_ICC_NOT_PRESENT;
  std::optional<Message> answer =
      reader.Ask(type, std::vector<std::uint8_t>(in, in + inLength), kKeypadWaitMs);
  if (!answer)
    return IFD_COMMUNICATION_ERROR;
  if (answer->type == Frame::Refused)
    return IFD_NOT_SUPPORTED;
  const RESPONSECODE rc = CopyOut(answer->payload, out, capacity, returned);
  zev::sim::pinpad::Wipe(answer->payload);
  return rc;
}

} // namespace

// pcscd looks up these entry points by name; nothing else leaves the driver.
#define ZEV_IFD_ENTRY extern "C" __attribute__((visibility("default")))

ZEV_IFD_ENTRY RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  Reader* reader = ReaderOf(Lun);
  if (!reader || !DeviceName)
    return IFD_COMMUNICATION_ERROR;
  const std::string name = DeviceName;
  if (name.rfind(kDevicePrefix, 0) != 0)
    return IFD_NO_SUCH_DEVICE;
  std::lock_guard guard(reader->lock);
  reader->Drop();
  reader->path = name.substr(std::strlen(kDevicePrefix));
  return IFD_SUCCESS;
}

// The socket's path is the reader's DEVICENAME; a channel number alone names none.
ZEV_IFD_ENTRY RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
  return IFD_NO_SUCH_DEVICE;
}

ZEV_IFD_ENTRY RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  Reader* reader = ReaderOf(Lun);
  if (!reader)
    return IFD_COMMUNICATION_ERROR;
  std::lock_guard guard(reader->lock);
  reader->Drop();
  return IFD_SUCCESS;
}

ZEV_IFD_ENTRY RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  Reader* reader = ReaderOf(Lun);
  if (!reader || !Length || !Value)
    return IFD_COMMUNICATION_ERROR;
  std::lock_guard guard(reader->lock);
  switch (Tag) {
  case TAG_IFD_ATR:
  case SCARD_ATTR_ATR_STRING:
    return CopyOut(reader->atr, Value, *Length, Length);
  case TAG_IFD_SLOTS_NUMBER:
  case TAG_IFD_SIMULTANEOUS_ACCESS:
    if (*Length < 1)
      return IFD_ERROR_INSUFFICIENT_BUFFER;
    Value[0] = static_cast<UCHAR>(Tag == TAG_IFD_SLOTS_NUMBER ? 1 : kMaxReaders);
    *Length = 1;
    return IFD_SUCCESS;
  case TAG_IFD_THREAD_SAFE:
  case TAG_IFD_SLOT_THREAD_SAFE:
    if (*Length < 1)
      return IFD_ERROR_INSUFFICIENT_BUFFER;
    Value[0] = 0;
    *Length = 1;
    return IFD_SUCCESS;
  default:
    return IFD_ERROR_TAG;
  }
}

ZEV_IFD_ENTRY RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) {
  return IFD_NOT_SUPPORTED;
}

ZEV_IFD_ENTRY RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
  if (!ReaderOf(Lun))
    return IFD_COMMUNICATION_ERROR;
  return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS
                                                                        : IFD_PROTOCOL_NOT_SUPPORTED;
}

ZEV_IFD_ENTRY RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  Reader* reader = ReaderOf(Lun);
  if (!reader || !AtrLength)
    return IFD_COMMUNICATION_ERROR;
  std::lock_guard guard(reader->lock);
  const DWORD capacity = *AtrLength;
  *AtrLength = 0;
  if (!reader->Alive())
    return Action == IFD_POWER_DOWN ? IFD_SUCCESS : IFD_ICC_NOT_PRESENT;
  if (Action == IFD_POWER_DOWN) {
    reader->atr.clear();
    return reader->Ask(Frame::PowerDown, {}, kCardWaitMs) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
  }
  if (Action != IFD_POWER_UP && Action != IFD_RESET)
    return IFD_NOT_SUPPORTED;
  std::optional<Message> answer = reader->Ask(Frame::PowerUp, {}, kCardWaitMs);
  if (!answer || answer->type != Frame::Answer || answer->payload.empty())
    return IFD_ERROR_POWER_ACTION;
  reader->atr = answer->payload;
  return Atr ? CopyOut(reader->atr, Atr, capacity, AtrLength) : IFD_SUCCESS;
}

ZEV_IFD_ENTRY RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength,
                                             PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  Reader* reader = ReaderOf(Lun);
  if (!reader || !RxLength || (!TxBuffer && TxLength > 0))
    return IFD_COMMUNICATION_ERROR;
  std::lock_guard guard(reader->lock);
  const DWORD capacity = *RxLength;
  *RxLength = 0;
  if (!reader->Alive())
    return IFD_ICC_NOT_PRESENT;
  std::vector<std::uint8_t> command(TxBuffer, TxBuffer + TxLength);
  std::optional<Message> answer = reader->Ask(Frame::Transmit, command, kCardWaitMs);
  zev::sim::pinpad::Wipe(command);
  if (!answer || answer->type != Frame::Answer)
    return IFD_COMMUNICATION_ERROR;
  const RESPONSECODE rc = CopyOut(answer->payload, RxBuffer, capacity, RxLength);
  zev::sim::pinpad::Wipe(answer->payload);
  if (RecvPci)
    RecvPci->Protocol = 0;
  return rc;
}

ZEV_IFD_ENTRY RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                                       PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
  Reader* reader = ReaderOf(Lun);
  if (!reader || !pdwBytesReturned || (!TxBuffer && TxLength > 0))
    return IFD_COMMUNICATION_ERROR;
  std::lock_guard guard(reader->lock);
  *pdwBytesReturned = 0;
  switch (dwControlCode) {
  case CM_IOCTL_GET_FEATURE_REQUEST:
    return CopyOut(FeatureList(), RxBuffer, RxLength, pdwBytesReturned);
  case kPinProperties:
    return CopyOut(PinProperties(), RxBuffer, RxLength, pdwBytesReturned);
  case kTlvProperties:
    return CopyOut(TlvProperties(), RxBuffer, RxLength, pdwBytesReturned);
  case kVerifyPinDirect:
    return EnterPin(*reader, Frame::Verify, TxBuffer, TxLength, RxBuffer, RxLength, pdwBytesReturned);
  case kModifyPinDirect:
    return EnterPin(*reader, Frame::Modify, TxBuffer, TxLength, RxBuffer, RxLength, pdwBytesReturned);
  default:
    return IFD_ERROR_NOT_SUPPORTED;
  }
}

ZEV_IFD_ENTRY RESPONSECODE IFDHICCPresence(DWORD Lun) {
  Reader* reader = ReaderOf(Lun);
  if (!reader)
    return IFD_COMMUNICATION_ERROR;
  std::lock_guard guard(reader->lock);
  if (reader->Alive())
    return IFD_ICC_PRESENT;
  if (std::chrono::steady_clock::now() - reader->lostAt < kAbsentAfterLoss)
    return IFD_ICC_NOT_PRESENT;
  return reader->Connect() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}
