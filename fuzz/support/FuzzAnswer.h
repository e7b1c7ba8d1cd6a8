// The encoding of one terminal answer in a fuzz input, shared by the fuzz terminal that reads it
// and the recorder that writes seeds from virtual cards:
//   kind byte: its low four bits pick the status word (kStatusWords; kRawStatusWord takes two more
//   bytes, k61xx and k6Cxx one more, kFailure fails the call with an HRESULT), then, for
//   ExecuteCommand only, the response data as a chunk (FuzzInput::Chunk), sent as upper-case hex;
//   kind bit 0x10 sends the chunk's bytes as they are instead, so the module also meets text that
//   is not hex; kind bit 0x20 with it takes the bytes in pairs as UTF-16 units (high byte first),
//   so the text also holds units above U+00FF such as U+0130, whose low byte is a hex digit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zev::fuzz {

inline constexpr std::uint8_t kRawStatusWord = 11;
inline constexpr std::uint8_t k61xx = 12;
inline constexpr std::uint8_t k6Cxx = 13;
inline constexpr std::uint8_t kFailure = 15;
inline constexpr std::uint8_t kRawResponseText = 0x10;
inline constexpr std::uint8_t kWideResponseText = 0x20;

inline constexpr long kStatusWords[] = {0x9000, 0x6F00, 0x6A82, 0x6982,  0x6983, 0x63C2,
                                        0x6400, 0x6700, 0x6A83, 0x16400, 0x16401};

// The kind byte (and status word bytes) of an answer with status word sw, as the recorder writes it.
inline std::string EncodeStatusWord(long sw) {
  for (std::uint8_t i = 0; i < sizeof kStatusWords / sizeof kStatusWords[0]; ++i)
    if (kStatusWords[i] == sw)
      return std::string(1, static_cast<char>(i));
  return {static_cast<char>(kRawStatusWord), static_cast<char>(sw >> 8 & 0xFF), static_cast<char>(sw & 0xFF)};
}

// The response bytes as a chunk.
inline std::string EncodeChunk(std::string_view bytes) {
  std::string out;
  if (bytes.size() < 255) {
    out.push_back(static_cast<char>(bytes.size()));
  } else {
    out.push_back(static_cast<char>(255));
    out.push_back(static_cast<char>(bytes.size() >> 8 & 0xFF));
    out.push_back(static_cast<char>(bytes.size() & 0xFF));
  }
  out.append(bytes.substr(0, 0xFFFF));
  return out;
}

} // namespace zev::fuzz
