#include "cards/UserProtectionKey.h"

#include <openssl/rand.h>

#include "errors/svCOM.h"

namespace zev::cards {

crypto::SecureBytes UserProtectionKey::LoadOrCreate() {
  if (std::optional<crypto::SecureBytes> key = Load())
    return std::move(*key);
  crypto::SecureBytes fresh(kKeyBytes);
  if (!MakeFolder() || RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    throw svCOM::Exception(E_FAIL);
  Publish(fresh);
  // Whoever published first wins; a damaged key file is reported, never replaced.
  if (std::optional<crypto::SecureBytes> key = Load())
    return std::move(*key);
  throw svCOM::Exception(E_FAIL);
}

} // namespace zev::cards
