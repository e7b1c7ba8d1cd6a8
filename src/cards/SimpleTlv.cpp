#include "cards/SimpleTlv.h"

#include "errors/svCOM.h"

namespace zev::cards {

namespace {
constexpr std::size_t kMaxLength = 255;
} // namespace

std::optional<TlvObject> TlvReader::Next() {
  if (rest_.size() < 2 || rest_.size() - 2 < rest_[1])
    return std::nullopt;
  const TlvObject object{rest_[0], rest_.subspan(2, rest_[1])};
  rest_ = rest_.subspan(2 + object.Value.size());
  return object;
}

std::optional<std::span<const std::uint8_t>> FindTlv(std::span<const std::uint8_t> data, std::uint8_t tag) {
  TlvReader reader(data);
  while (const std::optional<TlvObject> object = reader.Next()) {
    if (object->Tag == 0x00)
      return std::nullopt;
    if (object->Tag == tag)
      return object->Value;
  }
  return std::nullopt;
}

void AppendTlv(crypto::Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> value, const char* source,
               int line) {
  if (value.size() > kMaxLength)
    throw svCOM::Exception(DISP_E_OVERFLOW, source, line);
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

} // namespace zev::cards
