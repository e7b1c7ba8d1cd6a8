// A private key of the card, found by the reference the card's commands use for it.
#pragma once

#include <string>
#include <vector>

#include "sim/RsaKey.h"

namespace zev::sim {

enum class KeyUsage { Sign, Decipher, Authenticate };

struct CardKey {
  int id = 0; // the card's own key number or reference byte
  std::string name;
  std::vector<KeyUsage> usages;
  RsaKey key;

  bool Allows(KeyUsage usage) const {
    for (KeyUsage u : usages)
      if (u == usage)
        return true;
    return false;
  }
};

} // namespace zev::sim
