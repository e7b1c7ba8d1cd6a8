/*
 * Walks the reader's tag-length-value answer once and copies the control codes of the four PIN
 * tags into a ReaderFeatures; a repeated tag keeps its last code.
 */
#include "terminals/pcsc/ReaderFeatures.h"

namespace zev::banking {

ReaderFeatures ReaderFeatures::Parse(const std::vector<std::uint8_t>& answer) {
  ReaderFeatures features;
  for (std::size_t at = 0; answer.size() - at >= 2;) {
    std::uint8_t tag = answer[at];
    std::size_t length = answer[at + 1];
    // This check keeps at from passing answer.size(), so the unsigned subtraction in the loop
    // condition cannot wrap.
    if (answer.size() - at - 2 < length)
      break;
    if (length == 4) {
      const std::uint8_t* v = answer.data() + at + 2;
      std::uint32_t code =
          (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
      if (tag == kVerifyPinDirect)
        features.verifyPinDirect = code;
      if (tag == kVerifyPinStart)
        features.verifyPinStart = code;
      if (tag == kVerifyPinFinish)
        features.verifyPinFinish = code;
      if (tag == kModifyPinDirect)
        features.modifyPinDirect = code;
    }
    at += 2 + length;
  }
  return features;
}

} // namespace zev::banking
