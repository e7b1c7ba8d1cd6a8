// Card data of the Orlanet card kind for scripted tests: contact records, the key-information
// file and READ PUBLIC KEY answers, built byte by byte as the card keeps them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/HexCodec.h"

namespace zev::test::orlanet {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kSelectApplication = "00A4040C09D27600006748420100";

inline void Put(Bytes& bytes, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// A TCP/IP contact (country 280, bank code 12030000, user USER1, hbci.example.de, BANKUSER,
// CUSTOMER7) with the given service and suffix bytes and the key states 129: 0x06,
// 145: 0x00 (number 12, version 3), 134: 0x10, 150: 0x08 (number 4, version 1).
inline Bytes Record(std::uint8_t service = 0x02, std::uint8_t suffix0 = 0x0B, std::uint8_t suffix1 = 0xB8,
                    std::size_t size = 200) {
  Bytes r(size, 0x00);
  std::fill(r.begin(), r.begin() + 200, 0x20);
  Put(r, 0, "280");
  Put(r, 3, "12030000");
  Put(r, 33, "USER1");
  r[63] = service;
  Put(r, 64, "hbci.example.de");
  r[92] = suffix0;
  r[93] = suffix1;
  Put(r, 94, "BANKUSER");
  r[154] = 0x06;
  r[155] = 0x00;
  Put(r, 156, "012003");
  r[162] = 0x10;
  r[163] = 0x08;
  Put(r, 164, "004001");
  Put(r, 170, "CUSTOMER7");
  return r;
}

// Key information: key 134 number 4 version 2 with byte 0x00, key 129 number 7 version 1 with
// `info129` (0x08 makes a user key in card state 0x06 read as missing).
inline std::string KeyInformation(std::size_t size = 33, std::uint8_t info129 = 0x08) {
  Bytes info(size, 0x00);
  Put(info, 3, "004002");
  info[9] = info129;
  Put(info, 11, "007001");
  return crypto::BytesToHex(info);
}

// An answer of READ PUBLIC KEY with the modulus at byte 20.
inline std::string PublicKeyAnswer(const Bytes& modulus, std::uint8_t flags = 0x01) {
  Bytes answer(20 + modulus.size() + 4, 0x00);
  answer[6] = flags;
  answer[14] = static_cast<std::uint8_t>(modulus.size());
  std::copy(modulus.begin(), modulus.end(), answer.begin() + 20);
  return crypto::BytesToHex(answer);
}

} // namespace zev::test::orlanet
