// The keypad features a reader announces through PC/SC part 10 (CM_IOCTL_GET_FEATURE_REQUEST):
// the control codes for secure PIN entry. A code of 0 means the reader lacks the feature.
#pragma once

#include <cstdint>
#include <vector>

namespace zev::banking {

inline constexpr std::uint32_t kGetFeatureRequest = 0x42000000 + 3400;

class ReaderFeatures {
public:
  static constexpr std::uint8_t kVerifyPinStart = 0x01;
  static constexpr std::uint8_t kVerifyPinFinish = 0x02;
  static constexpr std::uint8_t kVerifyPinDirect = 0x06;
  static constexpr std::uint8_t kModifyPinDirect = 0x07;

  // The answer is a list of tag, length 4, control code (big-endian). Entries of another length
  // are skipped; a truncated entry ends the list.
  static ReaderFeatures Parse(const std::vector<std::uint8_t>& answer);

  bool CanVerify() const noexcept {
    return verifyPinDirect != 0 || (verifyPinStart != 0 && verifyPinFinish != 0);
  }
  bool CanModify() const noexcept { return modifyPinDirect != 0; }

  std::uint32_t verifyPinDirect = 0;
  std::uint32_t verifyPinStart = 0;
  std::uint32_t verifyPinFinish = 0;
  std::uint32_t modifyPinDirect = 0;
};

} // namespace zev::banking
