// The hex codec on arbitrary text: no reading fails or reads out of bounds, and bytes written as
// hex read back unchanged in both directions and widths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/HexCodec.h"

using namespace zev::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t n = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::u16string wide(text.begin(), text.end());

  if (HexToBytes(text, n).size() != n || HexToBytes(wide, n) != HexToBytes(text, n))
    std::abort();
  std::size_t significant = 0;
  const Bytes aligned = HexToBytesRightAligned(wide.data(), wide.size(), n, &significant);
  if (aligned.size() != n || aligned != HexToBytesRightAligned(text, n, nullptr))
    std::abort();
  if (HexToInt(text, n % 9) != HexToInt(wide, n % 9))
    std::abort();
  HexToBytesRightAligned(nullptr, 0, n, &significant);

  const Bytes bytes(text.begin(), text.end());
  const std::string hex = BytesToHex(bytes);
  if (HexToBytes(hex, bytes.size()) != bytes || BytesToHexW(bytes) != std::u16string(hex.begin(), hex.end()))
    std::abort();
  return 0;
}
