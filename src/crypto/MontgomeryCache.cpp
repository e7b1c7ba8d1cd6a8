#include "MontgomeryCache.h"

#include <new>
#include <stdexcept>

namespace zev::crypto {

MontgomeryCache& MontgomeryCache::ForThisThread() {
  thread_local MontgomeryCache cache;
  return cache;
}

MontgomeryCache::MontgomeryCache() : ctx_(BN_CTX_new()) {
  if (!ctx_)
    throw std::bad_alloc();
}

BN_MONT_CTX* MontgomeryCache::For(const BIGNUM* modulus) {
  if (mont_ && BN_cmp(modulus_.get(), modulus) == 0)
    return mont_.get();

  // Forget the old pair first, so a failure below never leaves a context for another modulus.
  mont_.reset();
  modulus_.reset(BN_dup(modulus));
  MontgomeryContext mont(BN_MONT_CTX_new());
  if (!modulus_ || !mont)
    throw std::bad_alloc();
  if (!BN_MONT_CTX_set(mont.get(), modulus_.get(), ctx_.get()))
    throw std::runtime_error("Montgomery context setup failed");
  mont_ = std::move(mont);
  return mont_.get();
}

} // namespace zev::crypto
