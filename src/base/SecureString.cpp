/*
 * Hands wiping to OpenSSL, whose header stays out of SecureString.h.
 */
#include "base/SecureString.h"

#include <openssl/crypto.h>

namespace zev::crypto {

void Wipe(void* data, std::size_t size) noexcept {
  OPENSSL_cleanse(data, size);
}

} // namespace zev::crypto
