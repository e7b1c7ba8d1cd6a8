// The per-user key that seals secrets the module stores in the user's registry. It lives in a
// file of mode 0600 beside the user's hive, in the folder the hives' rules give (so a privileged
// process takes it from no environment variable); this is the one place that knows the file system.
#pragma once

#include <optional>
#include <string>

#include "base/SecureString.h"

namespace zev::cards {

class UserProtectionKey {
public:
  static constexpr std::size_t kKeyBytes = 32;

  // The existing key, or nothing when there is none yet (or it cannot be read).
  static std::optional<crypto::SecureBytes> Load();
  // The existing key, or a new random one written first; throws svCOM::Exception(E_FAIL) when
  // neither works.
  static crypto::SecureBytes LoadOrCreate();
  // Full path of the key file; empty when this process has no settings folder.
  static std::string Path();

private:
  // The platform's part: the key file's folder made for the user alone, and a key put in place
  // without replacing one that another process put there first.
  static bool MakeFolder();
  static void Publish(const crypto::SecureBytes& key);
};

} // namespace zev::cards
