// The PcscApi over the system's PC/SC library: pcsc-lite, or winscard.dll on Windows. The only
// file of the component that calls it; PcscPlatform.h holds what differs between the two.
#include <algorithm>

#ifdef _WIN32
#include "terminals/pcsc/windows/PcscPlatform.h"
#else
#include "terminals/pcsc/PcscPlatform.h"
#endif

#include <openssl/crypto.h>

#include "terminals/pcsc/PcscApi.h"
#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::banking {

namespace {

// Callers compare results and state bits with the constants of PcscApi.h, and this file passes the
// library's values through without a mapping table. These assertions make that valid: a constant
// that differs from the library's header stops the build. The casts bring both sides to 32
// unsigned bits, whatever the width and sign of LONG.
static_assert(pcsc::kInternalError == static_cast<std::uint32_t>(SCARD_F_INTERNAL_ERROR));
static_assert(pcsc::kCancelled == static_cast<std::uint32_t>(SCARD_E_CANCELLED));
static_assert(pcsc::kInvalidHandle == static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE));
static_assert(pcsc::kInsufficientBuffer == static_cast<std::uint32_t>(SCARD_E_INSUFFICIENT_BUFFER));
static_assert(pcsc::kUnknownReader == static_cast<std::uint32_t>(SCARD_E_UNKNOWN_READER));
static_assert(pcsc::kTimeout == static_cast<std::uint32_t>(SCARD_E_TIMEOUT));
static_assert(pcsc::kSharingViolation == static_cast<std::uint32_t>(SCARD_E_SHARING_VIOLATION));
static_assert(pcsc::kNoSmartcard == static_cast<std::uint32_t>(SCARD_E_NO_SMARTCARD));
static_assert(pcsc::kProtoMismatch == static_cast<std::uint32_t>(SCARD_E_PROTO_MISMATCH));
static_assert(pcsc::kNotTransacted == static_cast<std::uint32_t>(SCARD_E_NOT_TRANSACTED));
static_assert(pcsc::kReaderUnavailable == static_cast<std::uint32_t>(SCARD_E_READER_UNAVAILABLE));
static_assert(pcsc::kNoService == static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
static_assert(pcsc::kServiceStopped == static_cast<std::uint32_t>(SCARD_E_SERVICE_STOPPED));
static_assert(pcsc::kNoReadersAvailable == static_cast<std::uint32_t>(SCARD_E_NO_READERS_AVAILABLE));
static_assert(pcsc::kUnresponsiveCard == static_cast<std::uint32_t>(SCARD_W_UNRESPONSIVE_CARD));
static_assert(pcsc::kUnpoweredCard == static_cast<std::uint32_t>(SCARD_W_UNPOWERED_CARD));
static_assert(pcsc::kResetCard == static_cast<std::uint32_t>(SCARD_W_RESET_CARD));
static_assert(pcsc::kRemovedCard == static_cast<std::uint32_t>(SCARD_W_REMOVED_CARD));
static_assert(pcsc::kStateChanged == SCARD_STATE_CHANGED && pcsc::kStateUnknown == SCARD_STATE_UNKNOWN);
static_assert(pcsc::kStateUnavailable == SCARD_STATE_UNAVAILABLE && pcsc::kStateEmpty == SCARD_STATE_EMPTY);
static_assert(pcsc::kStatePresent == SCARD_STATE_PRESENT && pcsc::kStateMute == SCARD_STATE_MUTE);
static_assert(pcsc::kProtocolT0 == SCARD_PROTOCOL_T0 && pcsc::kProtocolT1 == SCARD_PROTOCOL_T1);
static_assert(pcsc::kLeaveCard == SCARD_LEAVE_CARD && pcsc::kResetCardDisposition == SCARD_RESET_CARD &&
              pcsc::kUnpowerCard == SCARD_UNPOWER_CARD);

// LONG is 32 bits wide on Windows, where a failure code is negative, but may be 64 bits wide with
// pcsc-lite. Cutting it to 32 unsigned bits gives the same number on both, for example 0x80100009
// for an unknown reader.
std::uint32_t Code(LONG rc) {
  return static_cast<std::uint32_t>(rc);
}

// Room for the longest answer, not filled beforehand: zeroing 64 KB showed in the profile of
// every command. What the reader wrote is copied out and wiped (answers may carry deciphered
// keys).
struct ReceiveBuffer {
  static constexpr std::size_t kSize = pcsc::kMaxAnswer;
  // The bytes are indeterminate until the library writes them, so only the length it reports may
  // be read.
  std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
  // Replaces the whole content of target, so a length of 0 empties it. The length is capped at
  // kSize before it is used, which keeps both the copy and the wipe inside the buffer.
  void MoveTo(std::vector<std::uint8_t>& target, std::size_t length) {
    length = std::min(length, kSize);
    target.assign(data.get(), data.get() + length);
    // Must follow the copy, which reads the same bytes. A plain memset before the buffer is freed
    // could be optimised away; OPENSSL_cleanse is not. The copy in target is left to the caller.
    OPENSSL_cleanse(data.get(), length);
  }
};

// Holds no state of its own: contexts and card handles travel through the interface as integers
// and belong to the caller, who has to pass them back to Disconnect and ReleaseContext. PC/SC
// failures are returned as codes, not thrown.
class PcscLibrary final : public PcscApi {
public:
  std::uint32_t EstablishContext(PcscContext& context) override {
    SCARDCONTEXT handle = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle);
    // A failed call yields context 0 rather than whatever the library left in the handle.
    context = rc == SCARD_S_SUCCESS ? static_cast<PcscContext>(handle) : 0;
    return Code(rc);
  }

  std::uint32_t ReleaseContext(PcscContext context) override {
    return Code(SCardReleaseContext(static_cast<SCARDCONTEXT>(context)));
  }

  std::uint32_t ListReaders(PcscContext context, std::vector<std::string>& readers) override {
    // Cleared first, so that a failure, including the one for no reader being attached, leaves an
    // empty list and not the names of an earlier call.
    readers.clear();
    DWORD size = 0;
    // Without a buffer the call only reports the size needed, counting the terminating NULs. The
    // second call then fills a buffer of that size; should the list have outgrown it in between,
    // its error code goes back to the caller.
    LONG rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size);
    if (rc != SCARD_S_SUCCESS)
      return Code(rc);
    std::string buffer(size, '\0');
    rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &size);
    if (rc != SCARD_S_SUCCESS)
      return Code(rc);
    // The second call may report fewer characters than the first. The minimum means the buffer can
    // only shrink here, never gain characters the library did not write.
    buffer.resize(std::min<std::size_t>(size, buffer.size()));
    // A multi-string: names ending in NUL, the list ending in an empty name.
    for (std::size_t at = 0; at < buffer.size();) {
      // For example "A\0B\0\0" has size 5: the names are taken at 0 and 2, and at 4 the NUL found
      // is at the start position itself, which ends the list. A last name without a NUL runs to
      // the end of the buffer.
      std::size_t end = buffer.find('\0', at);
      if (end == std::string::npos)
        end = buffer.size();
      if (end == at)
        break;
      readers.push_back(buffer.substr(at, end - at));
      at = end + 1;
    }
    return Code(SCARD_S_SUCCESS);
  }

  std::uint32_t GetStatusChange(PcscContext context, std::uint32_t timeoutMs,
                                std::vector<ReaderState>& states) override {
    // Value-initialised, so the fields not set below, such as the user data and the event state,
    // start as zero.
    std::vector<SCARD_READERSTATE> native(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Borrows the string's characters instead of copying them, so the entries of states must
      // stay unchanged until the call has returned.
      native[i].szReader = states[i].reader.c_str();
      native[i].dwCurrentState = states[i].currentState;
    }
    LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeoutMs, native.data(),
                                   static_cast<DWORD>(native.size()));
    // Copied whatever the result, so after a time-out the caller also gets what the library left
    // in each entry. The entries keep their order, which is what matches a state to its reader.
    // currentState is not advanced; a caller that waits again has to set it.
    for (std::size_t i = 0; i < states.size(); ++i)
      states[i].eventState = static_cast<std::uint32_t>(native[i].dwEventState);
    return Code(rc);
  }

  std::uint32_t Connect(PcscContext context, const std::string& reader, std::uint32_t preferredProtocols,
                        PcscHandle& card, std::uint32_t& protocol) override {
    SCARDHANDLE handle = 0;
    DWORD active = 0;
    // Exclusive sharing makes the call fail with a sharing violation while another program is
    // connected to the card, and keeps others out afterwards until Disconnect.
    LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                           preferredProtocols, &handle, &active);
    card = rc == SCARD_S_SUCCESS ? static_cast<PcscHandle>(handle) : 0;
    protocol = static_cast<std::uint32_t>(active);
    return Code(rc);
  }

  std::uint32_t ConnectDirect(PcscContext context, const std::string& reader, PcscHandle& handle) override {
    SCARDHANDLE native = 0;
    DWORD active = 0;
    // Direct sharing needs no card, so no protocol is negotiated: the preferred protocols are 0
    // and the active one is dropped. Such a handle serves Control, not Transmit.
    LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_DIRECT, 0, &native,
                           &active);
    handle = rc == SCARD_S_SUCCESS ? static_cast<PcscHandle>(native) : 0;
    return Code(rc);
  }

  std::uint32_t Disconnect(PcscHandle card, std::uint32_t disposition) override {
    return Code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
  }

  std::uint32_t Transmit(PcscHandle card, std::uint32_t protocol, const std::uint8_t* command,
                         std::size_t size, std::vector<std::uint8_t>& answer) override {
    // The protocol control information by value: no data imports from the PC/SC library.
    const SCARD_IO_REQUEST pci{
        static_cast<DWORD>(protocol == SCARD_PROTOCOL_T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1),
        sizeof(SCARD_IO_REQUEST)};
    ReceiveBuffer buffer;
    // Goes in as the capacity of the buffer and comes back as the length of the answer, including
    // SW1 and SW2.
    DWORD length = static_cast<DWORD>(ReceiveBuffer::kSize);
    LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(card), &pci, command, static_cast<DWORD>(size), nullptr,
                            buffer.data.get(), &length);
    // After a failure the length need not describe received data; it may still be the capacity or
    // the size that would have been needed. Taking 0 then leaves the answer empty instead of
    // filling it with indeterminate bytes.
    buffer.MoveTo(answer, rc == SCARD_S_SUCCESS ? length : 0);
    return Code(rc);
  }

  std::uint32_t Control(PcscHandle card, std::uint32_t code, const std::uint8_t* in, std::size_t size,
                        std::vector<std::uint8_t>& out) override {
    ReceiveBuffer buffer;
    // Unlike in Transmit, this is output only; the capacity is passed as an argument of its own. A
    // control code that returns no data succeeds with an empty out.
    DWORD length = 0;
    LONG rc =
        SCardControl(static_cast<SCARDHANDLE>(card), pcsc::ControlCode(code), in, static_cast<DWORD>(size),
                     buffer.data.get(), static_cast<DWORD>(ReceiveBuffer::kSize), &length);
    buffer.MoveTo(out, rc == SCARD_S_SUCCESS ? length : 0);
    return Code(rc);
  }
};

} // namespace

// Every call creates a new object. As it is stateless, a context or handle obtained through one
// instance also works through another.
std::shared_ptr<PcscApi> PcscApi::System() {
  return std::make_shared<PcscLibrary>();
}

} // namespace zev::banking
