// pcsc-lite's headers, and what the PC/SC library of the component takes from them.
#pragma once

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <cstddef>
#include <cstdint>

#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::banking::pcsc {

constexpr std::size_t kMaxAnswer = MAX_BUFFER_SIZE_EXTENDED;

// The component speaks pcsc-lite's control codes.
constexpr DWORD ControlCode(std::uint32_t code) {
  return code;
}

static_assert(kGetFeatureRequest == CM_IOCTL_GET_FEATURE_REQUEST);
static_assert(ReaderFeatures::kVerifyPinStart == FEATURE_VERIFY_PIN_START &&
              ReaderFeatures::kVerifyPinFinish == FEATURE_VERIFY_PIN_FINISH &&
              ReaderFeatures::kVerifyPinDirect == FEATURE_VERIFY_PIN_DIRECT &&
              ReaderFeatures::kModifyPinDirect == FEATURE_MODIFY_PIN_DIRECT);

} // namespace zev::banking::pcsc
