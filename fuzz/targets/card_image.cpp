// The card-image reader on arbitrary files: a file is a card image or a readable error; an image
// it accepts writes back into an equal image, and the card it opens answers commands.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/CardImage.h"
#include "sim/VirtualCard.h"
#include "support/FuzzEnvironment.h"

using namespace zev::sim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zev::fuzz::FuzzFolder() + "/image.json";
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded())
    return 0;
  try {
    const CardImage image = CardImage::FromJson(document);
    const nlohmann::json written = image.ToJson();
    if (CardImage::FromJson(written).ToJson() != written)
      std::abort();
  } catch (const std::runtime_error&) {
    return 0;
  }

  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  try {
    DescribeCardImage(path);
    const auto card = OpenCardImage(path);
    card->Atr();
    card->Reset();
    for (const Bytes& command :
         {Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, Bytes{0x00, 0xB0, 0x00, 0x00, 0x00},
          Bytes{0x00, 0xB2, 0x01, 0x04, 0x00}, Bytes{0x00, 0xCA, 0x00, 0x00, 0x00}})
      card->Transmit(command);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
