/*
 * Sorts an HRESULT into a Cause in three steps: exact codes from a table, then the range of
 * refused PINs, then the remaining card status words. PinTriesLeft builds on that answer instead
 * of testing codes itself, so both agree on what counts as a wrong PIN.
 */
#include "HResultCause.h"

#include <cstdint>

namespace zev::client {

namespace {

struct KnownResult {
  std::uint32_t code;
  Cause cause;
};

constexpr KnownResult kKnownResults[] = {
    {0x80046983u, Cause::CardBlocked},
    {0x8000FFFFu, Cause::NotAuthenticated},
    {0x80004001u, Cause::NotOffered},
    {0x80070057u, Cause::BadArgument},
    {0x8010000Cu, Cause::NoCard},
    {0x80100009u, Cause::UnknownReader},
    {0x8010002Eu, Cause::UnknownReader},
    {0x80100017u, Cause::ReaderUnavailable},
    {0x80100069u, Cause::CardRemoved},
    {0x80100068u, Cause::CardRemoved},
    {0x8010000Au, Cause::Timeout},
    {0x8010000Bu, Cause::CardInUse},
    {0x8010001Du, Cause::NoService},
    {0x8010001Eu, Cause::NoService},
    {0x8010006Fu, Cause::KeypadEntryFailed},
    {0x80040154u, Cause::NotRegistered},
    {0x800401F3u, Cause::NotRegistered},
    {0x8007007Eu, Cause::LibraryNotLoaded},
    {0x80070005u, Cause::AccessDenied},
    {0x80070070u, Cause::DiskFull},
};

constexpr std::uint32_t kStatusWordFacility = 0x80040000u;

} // namespace

Cause CauseOf(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  // Exact codes go first: 0x80046983 and 0x80040154 would otherwise match the facility test below
  // and end as CardStatus.
  for (const KnownResult& known : kKnownResults)
    if (known.code == code)
      return known.cause;
  // 0x800463C2 passes this mask, and PinTriesLeft reads 2 from its low nibble. The test must
  // precede the next one, which that code also matches.
  if ((code & 0xFFFFFFF0u) == 0x800463C0u)
    return Cause::WrongPin;
  if ((code & 0xFFFF0000u) == kStatusWordFacility)
    return Cause::CardStatus;
  return Cause::Other;
}

std::optional<int> PinTriesLeft(HRESULT hr) {
  switch (CauseOf(hr)) {
  case Cause::WrongPin:
    return static_cast<int>(static_cast<std::uint32_t>(hr) & 0x0Fu);
  case Cause::CardBlocked:
    return 0;
  default:
    return std::nullopt;
  }
}

} // namespace zev::client
