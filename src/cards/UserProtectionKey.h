// The per-user key that seals secrets the module stores in the user's registry. It lives in a
// file of mode 0600 beside the user's hive (below ZEV_COMPAT_ROOT when that is set); this is
// the one place that knows the file system.
#pragma once

#include <optional>
#include <string>

#include "crypto/SecureString.h"

namespace zev::cards {

class UserProtectionKey {
public:
  static constexpr std::size_t kKeyBytes = 32;

  // The existing key, or nothing when there is none yet (or it cannot be read).
  static std::optional<crypto::SecureBytes> Load();
  // The existing key, or a new random one written first; throws svCOM::Exception(E_FAIL) when
  // neither works.
  static crypto::SecureBytes LoadOrCreate();
  // Full path of the key file.
  static std::string Path();
};

} // namespace zev::cards
