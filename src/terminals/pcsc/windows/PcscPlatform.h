// winscard.dll's headers, and what the PC/SC library of the component takes from them. Reader
// names are narrow text: the ANSI entry points, which the names without suffix are without UNICODE.
#pragma once

#include <windows.h>
#include <winscard.h>

#include <cstddef>
#include <cstdint>

#include "terminals/pcsc/ReaderFeatures.h"

#ifdef UNICODE
#error "the PC/SC library passes reader names as narrow text"
#endif

namespace zev::banking::pcsc {

// An extended APDU's answer: up to 65536 bytes and the status word.
constexpr std::size_t kMaxAnswer = 65536 + 2;

constexpr std::uint32_t kPcscLiteControlBase = 0x42000000;
constexpr std::uint32_t kPcscLiteFunctions = 0x1000;

// pcsc-lite's SCARD_CTL_CODE(n) is 0x42000000 + n; winscard's is CTL_CODE of the smart card device.
// Codes a reader announced itself (its features) are winscard's already and pass unchanged.
constexpr DWORD ControlCode(std::uint32_t code) {
  if (code >= kPcscLiteControlBase && code < kPcscLiteControlBase + kPcscLiteFunctions)
    return SCARD_CTL_CODE(code - kPcscLiteControlBase);
  return code;
}

static_assert(ControlCode(kGetFeatureRequest) == SCARD_CTL_CODE(3400));

} // namespace zev::banking::pcsc
